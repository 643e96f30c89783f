import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { App as Commands, BackendError, CommandUnavailableError } from '../src/backend.js'
import { startPage } from '../src/page.js'
import { runStartupDecision } from '../src/startup.js'
import { useUpdateStore } from '../src/stores/update.js'
import { useUserStore } from '../src/stores/user.js'
import { installFakeShell, removeFakeShell } from './fakeShell.js'
import { createHarness, flushPromises } from './harness.js'

// Mounting a whole view takes well over a second on a loaded machine; the default limit of
// vi.waitFor is one second.
const waitFor = (check) => vi.waitFor(check, { timeout: 15000 })

afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

const profile = { username: 'ana', uuid: 'u1', entitlements: [] }

// A signed-in, online user with the game installed and nothing to update.
const ready = () => ({
  CheckNetworkMode: () => false,
  CheckForFreestandingLauncherUpdate: () => false,
  IsUserLoggedIn: () => true,
  GetUserProfile: () => profile,
  GetUserProfiles: () => [profile],
  HasValidSession: () => true,
  HasAcceptedEULA: () => true,
  GetChannel: () => 'release',
  GetUserChannels: () => ['release', 'pre-release'],
  GetGameVersion: () => '1.0',
  GetLastKnownGoodVersion: () => null,
  CheckForUpdates: () => 0,
  PendingUpdates: () => null,
})

async function decide(commands, { networkChecked = false } = {}) {
  const shell = installFakeShell(commands)
  const { router } = await createHarness({ at: '/init' })
  const user = useUserStore()
  const update = useUpdateStore()
  user.hasNetworkBeenChecked = networkChecked
  const statuses = []
  const result = await runStartupDecision({ router, user, update, setStatus: (k) => statuses.push(k) })
  return { shell, router, result, statuses, route: router.currentRoute.value }
}

describe('bridge', () => {
  it('turns the shell\'s rejection text into an Error with that message', async () => {
    installFakeShell({
      SetLanguage: (code) => {
        throw new Error(`unsupported language: ${code}`)
      },
    })
    const failure = await Commands.SetLanguage('xx').catch((err) => err)
    expect(failure).toBeInstanceOf(BackendError)
    expect(failure.message).toBe('unsupported language: xx')
  })

  it('rejects a command the shell does not offer', async () => {
    installFakeShell({})
    const failure = await Commands.GetEULA().catch((err) => err)
    expect(failure).toBeInstanceOf(CommandUnavailableError)
    expect(failure.command).toBe('GetEULA')
  })
})

describe('start-up decision', () => {
  it('ends on the main view after checking for updates when all is well', async () => {
    const { shell, result, statuses } = await decide(ready())
    expect(result).toBe('launch-game')
    expect(shell.App.CheckNetworkMode).toHaveBeenCalledWith(true, 'initial_network_check')
    expect(shell.App.CheckForUpdates).toHaveBeenCalledWith(false)
    expect(statuses).toEqual(['init.fetching_account_data', 'init.checking_for_updates'])
  })

  it('goes to the launcher update first when one is pending', async () => {
    const { shell, result } = await decide({ ...ready(), CheckForFreestandingLauncherUpdate: () => true })
    expect(result).toBe('launcher-update')
    expect(shell.App.PendingUpdates).toHaveBeenCalled()
    expect(shell.App.IsUserLoggedIn).not.toHaveBeenCalled()
  })

  it.each([
    ['without a channel', ''],
    ['with a channel', 'release'],
  ])('offline %s goes to the main view without any update check', async (_, channel) => {
    const { shell, result } = await decide({ ...ready(), CheckNetworkMode: () => true, GetChannel: () => channel })
    expect(result).toBe('launch-game')
    expect(shell.App.CheckForFreestandingLauncherUpdate).not.toHaveBeenCalled()
    expect(shell.App.CheckForUpdates).not.toHaveBeenCalled()
    expect(shell.App.GetGameVersion).toHaveBeenCalledTimes(1)
  })

  it('asks for the EULA before fetching install information', async () => {
    const { shell, result } = await decide({ ...ready(), HasAcceptedEULA: () => false })
    expect(result).toBe('eula')
    expect(shell.App.GetChannel).not.toHaveBeenCalled()
  })

  it('skips the network check once it has run since the last reload', async () => {
    const { shell, result } = await decide(ready(), { networkChecked: true })
    expect(result).toBe('launch-game')
    expect(shell.App.CheckNetworkMode).not.toHaveBeenCalled()
  })

  it('shows the sign-in one second after the session check fails, not at once', async () => {
    vi.useFakeTimers()
    const shell = installFakeShell({ ...ready(), HasValidSession: () => false, LogoutUser: () => undefined })
    const { router } = await createHarness({ at: '/init' })
    const deciding = runStartupDecision({ router, user: useUserStore(), update: useUpdateStore() })
    await flushPromises()
    expect(shell.App.LogoutUser).toHaveBeenCalled()
    vi.advanceTimersByTime(999)
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('init')
    vi.advanceTimersByTime(1)
    expect(await deciding).toBe('login')
    expect(router.currentRoute.value.name).toBe('login')
  })

  it('shows the error view with the message of a failing step', async () => {
    const { result, route } = await decide({
      ...ready(),
      GetUserProfiles: () => {
        throw new Error('unable to read account: file is corrupt')
      },
    })
    expect(result).toBe('error')
    expect(route.query.error).toBe('unable to read account: file is corrupt')
  })

  it('shows the error view when the back end lacks a step, like any other failure', async () => {
    const { HasAcceptedEULA, ...partial } = ready()
    const { result, route } = await decide(partial)
    expect(result).toBe('error')
    expect(route.query.error).toBe('command not available: HasAcceptedEULA')
  })

  it('does not navigate once a newer run has taken over', async () => {
    installFakeShell(ready())
    const { router } = await createHarness({ at: '/init' })
    let stale = false
    const deciding = runStartupDecision({
      router,
      user: useUserStore(),
      update: useUpdateStore(),
      isStale: () => stale,
    })
    stale = true
    expect(await deciding).toBeNull()
    expect(router.currentRoute.value.name).toBe('init')
  })
})

describe('page', () => {
  async function start(commands) {
    const shell = installFakeShell(commands)
    const root = document.createElement('div')
    document.body.append(root)
    const page = startPage({ mountTarget: root, history: createMemoryHistory(), storage: null })
    await page.router.isReady()
    return { shell, root, page }
  }

  it('shows the product name and a spinner while start-up is under way, and re-runs on each "reload"', async () => {
    const { shell, root, page } = await start({
      CheckNetworkMode: () => false,
      CheckForFreestandingLauncherUpdate: () => false,
      GetLauncherVersion: () => '1.0.0',
      // The account never answers, so start-up stays on the init view.
      IsUserLoggedIn: () => new Promise(() => {}),
      InvalidateVersionManifests: () => undefined,
    })
    try {
      await waitFor(() => expect(shell.App.CheckNetworkMode).toHaveBeenCalledTimes(1))
      await waitFor(() => expect(root.querySelector('.spinner')).not.toBeNull())
      expect(page.router.currentRoute.value.name).toBe('init')
      expect(root.querySelector('img.logo')?.alt).toBe('Orlith')
      expect(root.querySelector('[data-drag]')).not.toBeNull()

      for (const expectedChecks of [2, 3]) {
        shell.emit('reload')
        await waitFor(() => expect(shell.App.CheckNetworkMode).toHaveBeenCalledTimes(expectedChecks))
        expect(shell.App.CheckNetworkMode).toHaveBeenLastCalledWith(true, 'initial_network_check')
      }
      expect(shell.log.info.filter((m) => m === 'frontend received reload')).toHaveLength(2)
      expect(shell.App.InvalidateVersionManifests).toHaveBeenCalledTimes(2)
      expect(page.router.currentRoute.value.name).toBe('init')
    } finally {
      page.stop()
      root.remove()
    }
  })

  it('goes from the main view back through start-up on "reload", and shows "error" events', async () => {
    const { shell, root, page } = await start({ ...ready(), InvalidateVersionManifests: () => undefined })
    try {
      await waitFor(() => expect(page.router.currentRoute.value.name).toBe('launch-game'))
      const update = useUpdateStore(page.pinia)
      update.startOperation()

      shell.emit('reload')
      await waitFor(() => expect(shell.App.CheckNetworkMode).toHaveBeenCalledTimes(2))
      expect(update.updateRunning).toBe(false)
      await waitFor(() => expect(page.router.currentRoute.value.name).toBe('launch-game'))

      // A profile change reloads the user, then the channels and versions of the new profile.
      shell.App.GetChannel.mockClear()
      shell.App.IsUserLoggedIn.mockClear()
      shell.emit('profile_changed')
      await waitFor(() => expect(shell.App.GetLastKnownGoodVersion).toHaveBeenCalledTimes(3))
      expect(shell.App.IsUserLoggedIn).toHaveBeenCalledTimes(1)
      expect(shell.App.IsUserLoggedIn.mock.invocationCallOrder[0]).toBeLessThan(shell.App.GetChannel.mock.invocationCallOrder[0])

      shell.emit('error', 'unable to sign in: state mismatch')
      await waitFor(() => expect(root.textContent).toContain('unable to sign in: state mismatch'))
      expect(page.router.currentRoute.value.name).toBe('error')
    } finally {
      page.stop()
      root.remove()
    }
  })
})
