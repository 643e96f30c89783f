import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useNotificationStore } from '../src/stores/notification.js'
import { useSettingsStore } from '../src/stores/settings.js'
import { useUpdateStore } from '../src/stores/update.js'
import { NETWORK_MONITOR_INTERVAL_MS, useUserStore } from '../src/stores/user.js'
import { installFakeShell, removeFakeShell } from './fakeShell.js'
import { createHarness, flushPromises } from './harness.js'

afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
  localStorage.clear()
})

describe('notification store', () => {
  let shell
  beforeEach(async () => {
    vi.useFakeTimers()
    shell = installFakeShell()
    await createHarness()
  })

  it('shows a "notify" event without type and duration as success for 5 seconds', () => {
    const store = useNotificationStore()
    shell.emit('notify', { message: { id: 'update_status.downloading_java', params: { version: '21' } } })
    expect(store.notifications).toEqual([{ id: 0, message: 'Downloading Java 21', type: 'success', duration: 5000 }])
    vi.advanceTimersByTime(4999)
    expect(store.notifications).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(store.notifications).toHaveLength(0)
  })

  it('keeps the type and duration of the event, and ids count up', () => {
    const store = useNotificationStore()
    shell.emit('notify', { message: { id: 'offline.now_offline' }, type: 'info', duration: 2000 })
    shell.emit('notify', { message: { id: 'launch_game.session_invalid' }, type: 'error', duration: 8000 })
    expect(store.notifications.map(({ id, type }) => [id, type])).toEqual([
      [0, 'info'],
      [1, 'error'],
    ])
    expect(store.notifications[0].message).toBe('Network or services unavailable, you are now offline.')
    vi.advanceTimersByTime(2000)
    expect(store.notifications.map((n) => n.id)).toEqual([1])
  })

  it('keeps a notification without positive duration until it is removed', () => {
    const store = useNotificationStore()
    const id = store.showError('stays', 0)
    vi.advanceTimersByTime(60_000)
    expect(store.notifications).toHaveLength(1)
    store.removeNotification(id)
    expect(store.notifications).toHaveLength(0)
  })

  it('stops listening when the store is disposed', () => {
    const store = useNotificationStore()
    expect(shell.listenerCount('notify')).toBe(1)
    store.$dispose()
    expect(shell.listenerCount('notify')).toBe(0)
  })
})

describe('update store', () => {
  it('derives canCancel and the cancellation status from each "update:status"', async () => {
    const shell = installFakeShell()
    await createHarness()
    const store = useUpdateStore()
    const cancelMessage = { id: 'update_status.cancelling_validation' }
    const withCancel = { message: { id: 'validating_patch', params: { current: 1, total: 2 } }, progress: 0.5, cancel_info: { message: cancelMessage } }
    shell.emit('update:status', withCancel)
    expect(store.updateStatus).toEqual(withCancel)
    expect(store.canCancel).toBe(true)
    expect(store.cancellationStatus).toEqual(cancelMessage)

    shell.emit('update:status', { message: { id: 'updating_game' }, progress: 0.9 })
    expect(store.canCancel).toBe(false)
    expect(store.cancellationStatus).toEqual({})
  })

  it('re-checks updates and tells the user on "hint:updates_available"', async () => {
    const pending = { PrimaryAction: 'update_action.update', GameVersion: '1.4' }
    const shell = installFakeShell({ CheckForUpdates: () => 1, PendingUpdates: () => pending })
    await createHarness()
    const store = useUpdateStore()
    const notifications = useNotificationStore()
    shell.emit('hint:updates_available')
    await flushPromises()
    expect(shell.App.CheckForUpdates).toHaveBeenCalledWith(false)
    expect(store.updateInfo).toEqual(pending)
    expect(notifications.notifications.map((n) => [n.type, n.message])).toEqual([['info', 'New updates are available!']])
  })

  it('reloads the news feed on "hint:news_available"', async () => {
    const articles = [{ title: 'Patch notes' }]
    const shell = installFakeShell({ GetNewsFeed: () => articles })
    await createHarness()
    const store = useUpdateStore()
    shell.emit('hint:news_available')
    await flushPromises()
    expect(store.feedArticles).toEqual(articles)
  })

  it('applyUpdates passes the failure on, and ends the operation and refreshes versions regardless', async () => {
    installFakeShell({
      ApplyUpdates: () => {
        throw new Error('unable to apply updates: disk full')
      },
      GetGameVersion: () => '1.3',
      GetLastKnownGoodVersion: () => '1.2',
    })
    await createHarness()
    const store = useUpdateStore()
    const running = store.applyUpdates()
    expect(store.updateRunning).toBe(true)
    expect(store.updateStatus).toEqual({ message: { id: 'preparing' }, progress: 0 })
    await expect(running).rejects.toThrow('unable to apply updates: disk full')
    await flushPromises()
    expect(store.updateRunning).toBe(false)
    expect(store.gameVersion).toBe('1.3')
    expect(store.lastKnownGoodVersion).toBe('1.2')
  })

  it('checks for updates after an uninstall only when online', async () => {
    const shell = installFakeShell({
      UninstallGame: () => undefined,
      CheckForUpdates: () => 0,
      GetChannel: () => 'release',
      GetUserChannels: () => ['release', 'pre-release'],
      GetGameVersion: () => null,
      GetLastKnownGoodVersion: () => null,
    })
    await createHarness()
    const store = useUpdateStore()
    useUserStore().isOffline = true
    const build = { channel: 'release', package: 'game', version: '1.0', installDir: '/x', canValidateFiles: true }
    await store.uninstall(build)
    expect(shell.App.UninstallGame).toHaveBeenCalledWith(build)
    expect(shell.App.CheckForUpdates).not.toHaveBeenCalled()
    expect(store.allowedChannels).toEqual(['release', 'pre-release'])
    expect(store.updateRunning).toBe(false)
    expect(useNotificationStore().notifications.map((n) => [n.type, n.message])).toEqual([
      ['success', 'The game has been uninstalled.'],
    ])

    useUserStore().isOffline = false
    await store.uninstall(build)
    expect(shell.App.CheckForUpdates).toHaveBeenCalledWith(false)
  })

  it('shows an error notification when an uninstall fails', async () => {
    installFakeShell({
      UninstallGame: () => {
        throw new Error('unable to remove build')
      },
    })
    await createHarness()
    const store = useUpdateStore()
    await store.uninstall({})
    expect(store.updateRunning).toBe(false)
    expect(useNotificationStore().notifications.map((n) => [n.type, n.message])).toEqual([
      ['error', 'Failed to uninstall the game.'],
    ])
  })

  it('sends a failed validation to the validation-error view with its message', async () => {
    installFakeShell({
      ValidateGameFiles: () => {
        throw new Error('2 files are damaged')
      },
    })
    const { router } = await createHarness({ at: '/launch-game' })
    const store = useUpdateStore()
    await store.validateGameFiles({ installDir: '/x' })
    expect(router.currentRoute.value.name).toBe('validation-error')
    expect(store.validatedBuild).toEqual({ installDir: '/x' })
    expect(router.currentRoute.value.query.error).toBe('2 files are damaged')
    expect(store.updateRunning).toBe(false)
  })

  it.each([
    ['repaired', () => true, [['success', 'The game files have been repaired.']], 'launch-game', null],
    ['cancelled', () => false, [], 'launch-game', { installDir: '/x' }],
    ['failing', () => {
      throw new Error('error downloading patch 0: 404')
    }, [], 'error', { installDir: '/x' }],
  ])('repairGameFiles %s', async (_, impl, shown, route, kept) => {
    const shell = installFakeShell({ RepairGameFiles: impl })
    const { router } = await createHarness({ at: '/launch-game' })
    const store = useUpdateStore()
    store.validatedBuild = { installDir: '/x' }
    await store.repairGameFiles({ installDir: '/x' })
    expect(shell.App.RepairGameFiles).toHaveBeenCalledWith({ installDir: '/x' })
    expect(useNotificationStore().notifications.map((n) => [n.type, n.message])).toEqual(shown)
    expect(router.currentRoute.value.name).toBe(route)
    if (route === 'error') expect(router.currentRoute.value.query.error).toBe('error downloading patch 0: 404')
    expect(store.updateRunning).toBe(false)
    // Offered again until a repair went through.
    expect(store.validatedBuild).toEqual(kept)
  })

  it('cancelUpdates clears both flags even when the cancellation fails', async () => {
    installFakeShell({
      CancelUpdates: () => {
        throw new Error('nothing to cancel')
      },
    })
    await createHarness()
    const store = useUpdateStore()
    store.startOperation()
    const cancelling = store.cancelUpdates()
    expect(store.isCancellingUpdate).toBe(true)
    await expect(cancelling).rejects.toThrow('nothing to cancel')
    expect(store.isCancellingUpdate).toBe(false)
    expect(store.updateRunning).toBe(false)
  })
})

describe('user store', () => {
  it('follows "setNetworkMode"', async () => {
    const shell = installFakeShell()
    await createHarness()
    const store = useUserStore()
    shell.emit('setNetworkMode', 'offline')
    expect(store.isOffline).toBe(true)
    shell.emit('setNetworkMode', 'unknown')
    expect(store.isOffline).toBe(false)
  })

  it.each([
    ['a change on the main view returns to init', '/launch-game', true, 'init'],
    ['no change stays on the main view', '/launch-game', false, 'launch-game'],
    ['a change on init stays on init', '/init', true, 'init'],
  ])('network check: %s', async (_, at, offline, expected) => {
    const shell = installFakeShell({ CheckNetworkMode: () => offline })
    const { router } = await createHarness({ at })
    const store = useUserStore()
    await store.checkNetworkMode(true, 'go_online_button')
    expect(shell.App.CheckNetworkMode).toHaveBeenCalledWith(true, 'go_online_button')
    expect(store.hasNetworkBeenChecked).toBe(true)
    expect(store.isOffline).toBe(offline)
    expect(router.currentRoute.value.name).toBe(expected)
  })

  it('checks the network every ten minutes while monitoring', async () => {
    vi.useFakeTimers()
    const shell = installFakeShell({ CheckNetworkMode: () => false })
    await createHarness()
    const store = useUserStore()
    store.startNetworkMonitoring()
    store.startNetworkMonitoring() // restarting must not leave a second monitor behind
    vi.advanceTimersByTime(NETWORK_MONITOR_INTERVAL_MS - 1)
    await flushPromises()
    expect(shell.App.CheckNetworkMode).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(shell.App.CheckNetworkMode).toHaveBeenCalledTimes(1)
    expect(shell.App.CheckNetworkMode).toHaveBeenCalledWith(false, 'network_monitoring')
    store.stopNetworkMonitoring()
    vi.advanceTimersByTime(NETWORK_MONITOR_INTERVAL_MS * 3)
    await flushPromises()
    expect(shell.App.CheckNetworkMode).toHaveBeenCalledTimes(1)
  })

  it('signs out when the session is no longer valid', async () => {
    const shell = installFakeShell({
      IsUserLoggedIn: () => true,
      GetUserProfile: () => ({ username: 'ana', uuid: 'u1', entitlements: [] }),
      GetUserProfiles: () => [{ username: 'ana', uuid: 'u1', entitlements: [] }],
      HasValidSession: () => false,
      LogoutUser: () => undefined,
    })
    await createHarness()
    const store = useUserStore()
    await store.load()
    expect(store.profile.username).toBe('ana')
    store.isOffline = true
    expect(await store.checkSessionInfo()).toBe(false)
    expect(shell.App.LogoutUser).toHaveBeenCalledTimes(1)
    expect(store.$state).toEqual({
      loggedIn: false,
      profile: null,
      profiles: [],
      isOffline: false,
      hasNetworkBeenChecked: false,
    })
  })
})

describe('settings store', () => {
  it('loads the settings and makes the back end language the remembered one', async () => {
    installFakeShell({
      GetAnimatedBackground: () => false,
      GetSendErrorReports: () => false,
      GetSupportedLanguages: () => ({ en: 'English', de: 'Deutsch' }),
      GetLanguage: () => 'de',
      GetDownloadLimit: () => 5000000,
    })
    const { i18n } = await createHarness()
    const store = useSettingsStore()
    await store.load()
    expect(store.$state).toEqual({
      animatedBackground: false,
      sendErrorReports: false,
      language: 'de',
      supportedLanguages: { en: 'English', de: 'Deutsch' },
      downloadLimit: 5000000,
    })
    expect(i18n.global.locale.value).toBe('de')
    expect(localStorage.getItem('locale')).toBe('de')
  })

  it('keeps the language when the back end refuses it', async () => {
    installFakeShell({
      SetLanguage: (code) => {
        throw new Error(`unsupported language: ${code}`)
      },
    })
    const { i18n } = await createHarness()
    const store = useSettingsStore()
    await expect(store.setLanguage('xx')).rejects.toThrow('unsupported language: xx')
    expect(store.language).toBe('en')
    expect(i18n.global.locale.value).toBe('en')
    expect(localStorage.getItem('locale')).toBeNull()
  })
})

// The order in which a store called the bound commands.
const callOrder = (App) =>
  Object.entries(App)
    .flatMap(([name, fn]) => fn.mock.invocationCallOrder.map((order, i) => [order, name, fn.mock.calls[i]]))
    .sort((a, b) => a[0] - b[0])
    .map(([, name, args]) => (args.length ? `${name}(${args.map((a) => JSON.stringify(a)).join(',')})` : name))

describe('store operations call the back end in order', () => {
  const installInfo = {
    GetChannel: () => 'pre-release',
    GetUserChannels: () => ['release', 'pre-release'],
    GetGameVersion: () => '2.0',
    GetLastKnownGoodVersion: () => '1.9',
  }

  it('setChannel selects, refreshes the install information, then checks for updates', async () => {
    const pending = { PrimaryAction: 'update_action.update', GameVersion: '2.1' }
    const shell = installFakeShell({
      ...installInfo,
      SetChannel: () => undefined,
      CheckForUpdates: () => 2,
      PendingUpdates: () => pending,
      GetKeptDownload: () => null,
    })
    await createHarness()
    const store = useUpdateStore()
    await store.setChannel('pre-release')
    expect(callOrder(shell.App)).toEqual([
      'SetChannel("pre-release")',
      'GetChannel',
      'GetUserChannels',
      'GetGameVersion',
      'GetLastKnownGoodVersion',
      'CheckForUpdates(false)',
      'PendingUpdates',
      'GetKeptDownload',
    ])
    expect(store.$state).toMatchObject({
      currentChannel: 'pre-release',
      allowedChannels: ['release', 'pre-release'],
      gameVersion: '2.0',
      lastKnownGoodVersion: '1.9',
      updateInfo: pending,
    })
  })

  it('applyUpdates clears the game version while it runs and fetches the new one after', async () => {
    let finish
    const shell = installFakeShell({
      ...installInfo,
      ApplyUpdates: () => new Promise((resolve) => (finish = resolve)),
      CheckForUpdates: () => 0,
    })
    await createHarness()
    const store = useUpdateStore()
    store.gameVersion = '1.0'
    store.updateInfo = { PrimaryAction: 'update_action.update', GameVersion: '2.0' }
    const applying = store.applyUpdates()
    expect(store.gameVersion).toBe('')
    await flushPromises()
    finish()
    await applying
    await flushPromises()
    expect(callOrder(shell.App)).toEqual(['ApplyUpdates', 'CheckForUpdates(false)', 'GetGameVersion', 'GetLastKnownGoodVersion'])
    expect(store.$state).toMatchObject({ updateRunning: false, updateInfo: null, gameVersion: '2.0', lastKnownGoodVersion: '1.9' })
  })

  it.each([
    ['pending', true, { PrimaryAction: 'update_action.update', GameVersion: null }],
    ['nothing pending', false, null],
  ])('checkForFreestandingLauncherUpdate with %s', async (_, flag, expected) => {
    const shell = installFakeShell({ CheckForFreestandingLauncherUpdate: () => flag, PendingUpdates: () => expected })
    await createHarness()
    const store = useUpdateStore()
    store.updateInfo = { PrimaryAction: 'update_action.install', GameVersion: 'stale' }
    expect(await store.checkForFreestandingLauncherUpdate()).toBe(flag)
    expect(store.updateInfo).toEqual(expected)
    expect(shell.App.PendingUpdates).toHaveBeenCalledTimes(flag ? 1 : 0)
  })

  it.each([
    ['valid files', () => true, [['success', 'The game files are valid.']]],
    ['a result of false', () => false, []],
  ])('validateGameFiles with %s', async (_, result, shown) => {
    installFakeShell({ ValidateGameFiles: result })
    const { router } = await createHarness({ at: '/launch-game' })
    await useUpdateStore().validateGameFiles({ installDir: '/x' })
    expect(useNotificationStore().notifications.map((n) => [n.type, n.message])).toEqual(shown)
    expect(router.currentRoute.value.name).toBe('launch-game')
  })

  it.each([
    ['succeeds', () => undefined, [
      ['info', 'Deleting user data...'],
      ['success', 'User data has been deleted.'],
    ]],
    ['fails', () => {
      throw new Error('unable to remove user data: busy')
    }, [
      ['info', 'Deleting user data...'],
      ['error', 'Failed to delete user data.'],
    ]],
  ])('deleteUserData that %s', async (_, impl, shown) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    installFakeShell({ DeleteUserData: impl })
    await createHarness()
    await useUpdateStore().deleteUserData()
    expect(useNotificationStore().notifications.map((n) => [n.type, n.message])).toEqual(shown)
  })

  it('setUserProfile selects the profile, then reloads the user', async () => {
    const ana = { username: 'ana', uuid: 'u1', entitlements: [] }
    const bo = { username: 'bo', uuid: 'u2', entitlements: [] }
    let selected = ana
    const shell = installFakeShell({
      SetUserProfile: (uuid) => {
        selected = uuid === 'u2' ? bo : ana
      },
      IsUserLoggedIn: () => true,
      GetUserProfile: () => selected,
      GetUserProfiles: () => [ana, bo],
    })
    await createHarness()
    const store = useUserStore()
    await store.setUserProfile('u2')
    expect(callOrder(shell.App)).toEqual(['SetUserProfile("u2")', 'IsUserLoggedIn', 'GetUserProfile', 'GetUserProfiles'])
    expect(store.profile).toEqual(bo)
    expect(store.profiles).toEqual([ana, bo])
  })

  it('settings setters change the state only after the back end has accepted', async () => {
    let refuse = false
    installFakeShell({
      SetAnimatedBackground: () => {
        if (refuse) throw new Error('no user logged in')
      },
      SetLanguage: () => undefined,
    })
    const { i18n } = await createHarness()
    const store = useSettingsStore()
    await store.setAnimatedBackground(false)
    expect(store.animatedBackground).toBe(false)
    refuse = true
    await expect(store.setAnimatedBackground(true)).rejects.toThrow('no user logged in')
    expect(store.animatedBackground).toBe(false)

    await store.setLanguage('en')
    expect(store.language).toBe('en')
    expect(i18n.global.locale.value).toBe('en')
    expect(localStorage.getItem('locale')).toBe('en')
  })
})
