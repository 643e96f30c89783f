import { describe, expect, it } from 'vitest'
import { formatBytes, formatSize, formatSpeed, formatTimeLeft } from '../src/format.js'

describe('formatBytes', () => {
  it.each([
    [0, '0.00 B'],
    [undefined, '0.00 B'],
    [null, '0.00 B'],
    [1, '1.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048576, '1.00 MB'],
    [5 * 1024 ** 3 + 1024 ** 3 / 4, '5.25 GB'],
    [1024 ** 4, '1.00 TB'],
    // Past the last unit the value keeps growing in TB instead of losing its unit.
    [2 * 1024 ** 5, '2048.00 TB'],
    [0.5, '0.50 B'],
  ])('%s -> %s', (n, text) => {
    expect(formatBytes(n)).toBe(text)
  })
})

describe('formatSize', () => {
  it.each([
    [0, '0.0 B'],
    [1023, '1023.0 B'],
    [1_288_490_189, '1.2 GB'],
    [1024 ** 3 - 1, '1.0 GB'],
    [2 * 1024 ** 5, '2048.0 TB'],
    [-1, ''],
    [Number.NaN, ''],
  ])('%s -> %s', (n, text) => {
    expect(formatSize(n)).toBe(text)
  })
})

describe('formatSpeed', () => {
  it.each([
    [1048576, '1.00 MB/s'],
    [0, '0.00 B/s'],
  ])('%s -> %s', (n, text) => {
    expect(formatSpeed(n)).toBe(text)
  })
})

describe('formatTimeLeft', () => {
  it.each([
    [14, 'in 15 seconds'],
    [0, 'in 5 seconds'],
    [89, 'in 90 seconds'],
    [90, 'in 2 minutes'],
    [3599, 'in 60 minutes'],
    [5400, 'in 2 hours'],
    [Infinity, ''],
    [-1, ''],
    [NaN, ''],
  ])('%s s -> %j', (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text)
  })
})
