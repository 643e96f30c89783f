import { App, LogInfo, errorMessage } from './backend.js'

export const LOGIN_REDIRECT_DELAY_MS = 1000

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/**
 * Picks the first view after start-up or a reload.
 *
 * `setStatus(key)` shows the step's catalogue key under the spinner; `isStale()`
 * tells that a newer run (or leaving the view) has superseded this one, which then
 * stops without navigating. Resolves to the route name it navigated to, or null
 * when it stopped on the init view.
 */
export async function runStartupDecision({ router, user, update, setStatus = () => {}, isStale = () => false }) {
  const go = async (name, extra = {}) => {
    if (isStale()) return null
    await router.push({ name, ...extra })
    return name
  }
  try {
    if (!user.hasNetworkBeenChecked) await user.checkNetworkMode(true, 'initial_network_check')
    if (isStale()) return null

    if (!user.isOffline && (await update.checkForFreestandingLauncherUpdate())) return go('launcher-update')
    if (isStale()) return null

    setStatus('init.fetching_account_data')
    await user.load()
    if (isStale()) return null

    if (!(await user.checkSessionInfo())) {
      await delay(LOGIN_REDIRECT_DELAY_MS)
      return go('login')
    }
    if (isStale()) return null

    if (!(await App.HasAcceptedEULA())) return go('eula')
    if (isStale()) return null

    await update.fetchInstallInfo()
    if (isStale()) return null

    if (user.isOffline && !update.currentChannel) return go('launch-game')

    if (!user.isOffline) {
      setStatus('init.checking_for_updates')
      await update.checkForUpdates(false)
    }
    return go('launch-game')
  } catch (err) {
    if (isStale()) return null
    return go('error', { query: { error: errorMessage(err) } })
  }
}
