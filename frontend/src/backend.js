// Bridge to the native shell. The shell injects `window.app.App.<Command>` (one
// promise-returning function per command) and `window.runtime` before the page
// loads. Everything is looked up at call time so the page never holds a stale
// reference and a command the back end does not offer fails like any other call.

/** A command failed in the back end; `message` is the back end's error text. */
export class BackendError extends Error {
  constructor(message) {
    super(message)
    this.name = 'BackendError'
  }
}

/** The shell offers no function of this name (not bound, or no shell at all). */
export class CommandUnavailableError extends BackendError {
  constructor(command) {
    super(`command not available: ${command}`)
    this.name = 'CommandUnavailableError'
    this.command = command
  }
}

export const COMMANDS = Object.freeze([
  'AcceptEULA',
  'ApplyUpdates',
  'CanDeleteUserData',
  'CancelUpdates',
  'CheckForFreestandingLauncherUpdate',
  'CheckForUpdates',
  'CheckNetworkMode',
  'DeclineEULA',
  'DeleteUserData',
  'DismissGameCrash',
  'GenerateOauthURL',
  'GetAnimatedBackground',
  'GetChannel',
  'GetDiagnostics',
  'GetDownloadLimit',
  'GetEULA',
  'GetGameVersion',
  'GetInstalledGameDirSizes',
  'GetInstalledGames',
  'GetKeptDownload',
  'GetLanguage',
  'GetLastGameCrash',
  'GetLastKnownGoodVersion',
  'GetLauncherVersion',
  'GetNewsFeed',
  'GetSendErrorReports',
  'GetSupportedLanguages',
  'GetUserChannels',
  'GetUserProfile',
  'GetUserProfiles',
  'HasAcceptedEULA',
  'HasValidSession',
  'InvalidateVersionManifests',
  'IsUserLoggedIn',
  'LaunchGame',
  'LaunchLastKnownGood',
  'LogoutUser',
  'OpenOrlithDir',
  'PauseUpdates',
  'PendingUpdates',
  'RepairGameFiles',
  'ResetGameSettings',
  'SaveDiagnostics',
  'SetAnimatedBackground',
  'SetChannel',
  'SetDownloadLimit',
  'SetLanguage',
  'SetSendErrorReports',
  'SetUserProfile',
  'UninstallGame',
  'ValidateGameFiles',
])

/** The text to show or log for any rejection reason. */
export function errorMessage(err) {
  if (err == null) return ''
  if (typeof err === 'string') return err
  if (typeof err.message === 'string') return err.message
  return String(err)
}

function command(name) {
  return (...args) => {
    const fn = globalThis.window?.app?.App?.[name]
    if (typeof fn !== 'function') return Promise.reject(new CommandUnavailableError(name))
    // The shell rejects with the bare error text; callers get an Error either way.
    return Promise.resolve()
      .then(() => fn(...args))
      .catch((err) => {
        throw err instanceof Error ? err : new BackendError(errorMessage(err))
      })
  }
}

/** The application commands, e.g. `App.IsUserLoggedIn()`. */
export const App = Object.freeze(Object.fromEntries(COMMANDS.map((name) => [name, command(name)])))

function runtime() {
  return globalThis.window?.runtime
}

/** Subscribes to a back-end event for every delivery; returns the unsubscribe function. */
export function EventsOn(name, callback) {
  const rt = runtime()
  if (typeof rt?.EventsOn !== 'function') {
    console.warn(`no shell runtime: event "${name}" will never arrive`)
    return () => {}
  }
  const off = rt.EventsOn(name, callback)
  return typeof off === 'function' ? off : () => {}
}

export function LogInfo(message) {
  const rt = runtime()
  if (typeof rt?.LogInfo === 'function') rt.LogInfo(String(message))
  else console.info(message)
}

/** A debug line in the launcher's log (kept only when it logs at debug level); nothing without a shell. */
export function LogDebug(message) {
  runtime()?.LogDebug?.(String(message))
}

export function LogError(message) {
  const rt = runtime()
  if (typeof rt?.LogError === 'function') rt.LogError(String(message))
  else console.error(message)
}

export function WindowMinimise() {
  runtime()?.WindowMinimise?.()
}

export function Quit() {
  runtime()?.Quit?.()
}

export function BrowserOpenURL(url) {
  const rt = runtime()
  if (typeof rt?.BrowserOpenURL === 'function') rt.BrowserOpenURL(url)
  else LogError(`cannot open ${url}: no shell runtime`)
}

/** Resolves to {platform, arch, buildType}. */
export function Environment() {
  const rt = runtime()
  if (typeof rt?.Environment !== 'function') return Promise.reject(new CommandUnavailableError('Environment'))
  return Promise.resolve().then(() => rt.Environment())
}

/** Resolves to true when the text is on the clipboard. */
export function ClipboardSetText(text) {
  const rt = runtime()
  if (typeof rt?.ClipboardSetText !== 'function') return Promise.resolve(false)
  return Promise.resolve().then(() => rt.ClipboardSetText(text))
}
