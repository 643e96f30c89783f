import { describe, expect, it, vi } from 'vitest'
import { createCatalogue, initialLocale, LOCALE_STORAGE_KEY, messages, setActiveLanguage } from '../src/i18n.js'

// Every key the back end or the views refer to; a missing one would show its raw key.
const KEYS = {
  common: 'cancel close delete details play report_bug pause resume',
  launch_game: 'game_version play_request_failed session_invalid game_crashed invalid_file_sizes',
  login: 'sign_in sign_in_message open_in_icon',
  settings:
    'title patchline directory open_directory open launcher_version animated_background language ' +
    'last_known_good_version launch_lkg check_for_updates uninstall logout checking_for_updates ' +
    'new_updates_available no_updates_available failed_to_check_for_updates not_available channel_reset ' +
    'download_limit download_limit_off download_limit_invalid send_error_reports diagnostics',
  diagnostics: 'copy save copied saved failed game_crashed_last_time dismiss',
  init: 'loading fetching_account_data checking_for_updates',
  error:
    'title description unknown_error relaunch offline_not_installed access_denied_title ' +
    'access_denied_reinstall access_denied_antivirus',
  launcher_update: 'preparing restarting check_failed',
  update_status:
    'cleaning_files_game cleaning_files_java extracting_java extracting_launcher updated_game updated_java ' +
    'updating_game updating_java updating_launcher validating_files_java validating_files_launcher ' +
    'downloading_patch downloading_java downloading_launcher downloading_patch_signature applying_patch ' +
    'validating_patch cancelling_updates cancelling_validation validating_game_files preparing ' +
    'uninstalling_game_version fallback_to_full_install repairing_game repaired_game connection_lost_retrying ' +
    'disk_space_needed paused pause_unavailable partly_downloaded',
  validation_error: 'title description continue repair',
  uninstall:
    'title installed_versions no_versions_installed scanning_versions uninstall_version delete_user_data lkg ' +
    'deleting_user_data deleted_user_data failed_to_delete_user_data validate game_files_validation_success ' +
    'game_uninstalled_successfully failed_to_uninstall_game reset_game_settings reset_game_settings_success ' +
    'confirm_delete_user_data repair game_files_repaired',
  eula: 'title description accept decline loading copy_text',
  offline: 'status go_online checking now_offline now_online',
  update_action: 'install update continue',
}
const ALL_KEYS = Object.entries(KEYS).flatMap(([group, keys]) => keys.split(' ').map((k) => `${group}.${k}`))

describe('message catalogue', () => {
  const { t } = createCatalogue('en').global

  it('has exactly the known groups and keys, each with a non-empty text', () => {
    const present = Object.entries(messages.en).flatMap(([group, entries]) =>
      Object.keys(entries).map((k) => `${group}.${k}`),
    )
    expect(present.sort()).toEqual([...ALL_KEYS].sort())
    for (const key of ALL_KEYS) expect(messages.en[key.split('.')[0]][key.split('.')[1]]).toMatch(/\S/)
  })

  it('compiles every message to plain text with all placeholders filled', () => {
    const warn = vi.spyOn(console, 'warn')
    const params = { current: 2, total: 7, version: '1.2.3' }
    for (const key of ALL_KEYS) {
      const text = t(key, params)
      expect(text, key).not.toBe(key)
      expect(text, key).not.toMatch(/[{}]/)
    }
    expect(warn).not.toHaveBeenCalled()
  })

  // Texts given word for word, with their placeholders as written. Each is checked as stored
  // and as the page shows it (through the catalogue's own message compiler, which would treat
  // characters such as "|" or "@" as syntax).
  it.each([
    ['launch_game.session_invalid', 'Your session is no longer valid. Please sign in again to continue.'],
    [
      'launch_game.play_request_failed',
      "Looks like you're offline or our services are unavailable. Click Play again to launch Orlith in offline mode.",
    ],
    [
      'launch_game.game_crashed',
      'An error occurred while launching Orlith. Please validate or uninstall your game files in the settings menu ' +
        'to fix this issue. Contact support if the problem persists.',
    ],
    [
      'launch_game.invalid_file_sizes',
      'Some Orlith files are missing or corrupted. Please validate or uninstall your game files in the settings ' +
        'menu to fix this issue.',
    ],
    ['settings.new_updates_available', 'New updates are available!'],
    ['settings.channel_reset', 'Patchline has been reset to release due to an available update.'],
    ['error.unknown_error', 'An unknown error occurred.'],
    ['update_status.downloading_patch', 'Downloading patch {current}/{total}'],
    ['update_status.downloading_java', 'Downloading Java {version}'],
    ['update_status.downloading_launcher', 'Downloading Orlith Launcher {version}'],
    ['update_status.downloading_patch_signature', 'Downloading patch signature {current}/{total}'],
    ['update_status.applying_patch', 'Applying patch {current}/{total}'],
    ['update_status.validating_patch', 'Validating patch {current}/{total}'],
    ['update_status.preparing', 'Preparing...'],
    ['update_status.uninstalling_game_version', 'Uninstalling Orlith {version}'],
    ['offline.now_offline', 'Network or services unavailable, you are now offline.'],
    ['offline.now_online', 'You are now online!'],
    ['update_action.install', 'Install'],
    ['update_action.update', 'Update'],
  ])('%s reads as given', (key, text) => {
    const [group, name] = key.split('.')
    expect(messages.en[group][name]).toBe(text)
    const params = { current: 3, total: 9, version: '21.0.4' }
    expect(t(key, params)).toBe(text.replace(/\{(\w+)\}/g, (_, p) => String(params[p])))
  })
})

describe('start-up language', () => {
  const storageWith = (value) => ({ getItem: (k) => (k === LOCALE_STORAGE_KEY ? value : null) })

  // A second language stands in for one the catalogue may gain, so keeping a stored choice is visible.
  const twoLanguages = { en: {}, de: {} }

  it.each([
    ['a language the catalogue has', 'de', 'de'],
    ['a language the catalogue lacks', 'fr', 'en'],
    ['nothing stored', null, 'en'],
    ['an empty value', '', 'en'],
    ['an inherited property name', 'constructor', 'en'],
  ])('%s', (_, stored, expected) => {
    expect(initialLocale(storageWith(stored), twoLanguages)).toBe(expected)
  })

  it('leaves storage alone when the catalogue has one language', () => {
    const reads = []
    const storage = { getItem: (k) => (reads.push(k), 'de') }
    expect(initialLocale(storage, { en: {} })).toBe('en')
    expect(reads).toEqual([])
  })

  it('starts in English when the page stores a language the shipped catalogue lacks', () => {
    localStorage.setItem('locale', 'fr')
    try {
      expect(initialLocale()).toBe('en')
    } finally {
      localStorage.clear()
    }
  })

  it('starts in English when local storage cannot be read', () => {
    const broken = {
      getItem() {
        throw new Error('SecurityError')
      },
    }
    expect(initialLocale(broken, twoLanguages)).toBe('en')
  })

  it('remembers a switched language under "locale" and falls back to English texts', () => {
    const i18n = createCatalogue('en')
    const stored = new Map()
    setActiveLanguage(i18n.global, 'de', { setItem: (k, v) => stored.set(k, v) })
    expect(stored.get('locale')).toBe('de')
    expect(i18n.global.locale.value).toBe('de')
    expect(i18n.global.t('common.play')).toBe('Play')
  })
})
