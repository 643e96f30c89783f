const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

/** Human-readable byte count with base 1024 and two decimals, e.g. "1.50 KB". */
export function formatBytes(bytes) {
  const n = Number(bytes)
  if (!n || !Number.isFinite(n) || n < 0) return '0.00 B'
  // Below one byte the index would be negative, beyond TB there is no unit: clamp both.
  const index = Math.min(Math.max(Math.floor(Math.log(n) / Math.log(1024)), 0), UNITS.length - 1)
  return `${(n / 1024 ** index).toFixed(2)} ${UNITS[index]}`
}

export function formatSpeed(bytesPerSecond) {
  return `${formatBytes(bytesPerSecond)}/s`
}
