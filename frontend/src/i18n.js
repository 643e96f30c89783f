import { createI18n } from 'vue-i18n'
import en from './locales/en.json'

export const messages = { en }
export const FALLBACK_LOCALE = 'en'
// The one local-storage key of the page: the last language the user chose.
export const LOCALE_STORAGE_KEY = 'locale'

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null
  } catch {
    // Access to local storage can throw when the page's storage is disabled.
    return null
  }
}

/**
 * The language to start in: the stored one when the catalogue has it, else the fallback.
 * A catalogue of one language leaves nothing to choose, and storage is not touched: the
 * page's first read of local storage waits for WebKit to open the origin's storage, which
 * costs the start tens of milliseconds.
 */
export function initialLocale(storage, catalogue = messages) {
  if (Object.keys(catalogue).length < 2) return FALLBACK_LOCALE
  let stored = null
  try {
    stored = (storage === undefined ? defaultStorage() : storage)?.getItem(LOCALE_STORAGE_KEY) ?? null
  } catch {
    stored = null
  }
  return stored && Object.hasOwn(catalogue, stored) ? stored : FALLBACK_LOCALE
}

export function createCatalogue(locale = initialLocale()) {
  return createI18n({
    legacy: false,
    globalInjection: true,
    warnHtmlMessage: false,
    locale,
    fallbackLocale: FALLBACK_LOCALE,
    // A language the back end offers but the catalogue lacks falls back quietly.
    fallbackWarn: false,
    messages,
  })
}

/** Switches the active language and remembers it for the next page start. */
export function setActiveLanguage(composer, code, storage = defaultStorage()) {
  composer.locale.value = code
  try {
    storage?.setItem(LOCALE_STORAGE_KEY, code)
  } catch {
    // Not remembering the language only costs the next start its choice.
  }
}
