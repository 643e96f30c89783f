const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

/** Human-readable byte count with base 1024 and two decimals, e.g. "1.50 KB". */
export function formatBytes(bytes) {
  const n = Number(bytes)
  if (!n || !Number.isFinite(n) || n < 0) return '0.00 B'
  // Below one byte the index would be negative, beyond TB there is no unit: clamp both.
  const index = Math.min(Math.max(Math.floor(Math.log(n) / Math.log(1024)), 0), UNITS.length - 1)
  return `${(n / 1024 ** index).toFixed(2)} ${UNITS[index]}`
}

/** A size as the player reads it beside an action, one decimal, e.g. "1.2 GB". */
export function formatSize(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n < 0) return ''
  let index = n < 1 ? 0 : Math.min(Math.floor(Math.log(n) / Math.log(1024)), UNITS.length - 1)
  // Just below a unit the rounding reaches it: "1.0 GB", not "1024.0 MB".
  if (index < UNITS.length - 1 && (n / 1024 ** index).toFixed(1) === '1024.0') index++
  return `${(n / 1024 ** index).toFixed(1)} ${UNITS[index]}`
}

export function formatSpeed(bytesPerSecond) {
  return `${formatBytes(bytesPerSecond)}/s`
}

/**
 * Remaining time in words of the active language, e.g. "in 3 minutes", rounded to a unit
 * a player can read at a glance. The browser's own relative-time texts keep this out of
 * the catalogue. Empty for a time that cannot be estimated.
 */
export function formatTimeLeft(seconds, locale = 'en') {
  if (!Number.isFinite(seconds) || seconds < 0) return ''
  const units = [
    ['hour', 3600],
    ['minute', 60],
  ]
  let text
  try {
    const rtf = new Intl.RelativeTimeFormat(locale, { numeric: 'always' })
    const [unit, size] = units.find(([, size]) => seconds >= size * 1.5) ?? ['second', 1]
    const value = unit === 'second' ? Math.max(Math.ceil(seconds / 5) * 5, 5) : Math.round(seconds / size)
    text = rtf.format(value, unit)
  } catch {
    text = ''
  }
  return text
}
