// Injected into the page before its own scripts, in place of the launcher's shell.
// It speaks the shell's convention: window.app.App.<Command>(...args) returns a promise
// that rejects with the bare error text, arguments and results cross as JSON, and
// window.runtime carries events, log lines and window operations. Behind the commands
// sits a small in-page model of the back end that each test configures, drives
// (__fake.emit, __fake.release) and inspects (__fake.calls, __fake.opened ...).
/* eslint-env browser */
function installFakeBackend(options) {
  const state = Object.assign(
    {
      loggedIn: true,
      sessionValid: true,
      eulaAccepted: true,
      offline: false,
      launcherUpdate: false,
      profiles: [],
      profile: null,
      channel: 'release',
      channels: ['release', 'pre-release'],
      gameVersion: null,
      lkg: null,
      pending: null,
      news: [],
      installs: [],
      sizes: {},
      canDeleteUserData: true,
      eula: '',
      language: 'en',
      languages: { en: 'English' },
      animatedBackground: true,
      downloadLimit: 0,
      // What a pause or an earlier run kept: { received, total } or null.
      kept: null,
      sendErrorReports: true,
      diagnostics: 'Orlith Launcher diagnostics',
      // The last game run as GetLastGameCrash answers it: null, or {signal, exit_code, ...}.
      gameCrash: null,
      launcherVersion: 'dev/2026.01.21-11273a4',
      oauthURL: 'https://oauth.accounts.localhost:18443/oauth2/auth?client_id=launcher',
      validationResult: true,
      // Commands that fail: name -> error text.
      fail: {},
      // Commands whose answer waits for __fake.release / __fake.reject.
      hold: [],
      // Commands the shell does not bind.
      unbound: [],
      // The shell emits "reload" once the page has loaded and the back end is ready.
      reloadOnReady: true,
    },
    options,
  )

  const fake = {
    state,
    calls: [],
    logs: [],
    opened: [],
    clipboard: null,
    minimised: 0,
    quit: 0,
    held: {},
    listeners: new Map(),
    callsOf(name) {
      return this.calls.filter((c) => c.name === name).map((c) => c.args)
    },
    emit(name, ...args) {
      for (const cb of (this.listeners.get(name) ?? []).slice()) cb(...args)
    },
    release(name, value) {
      const waiting = this.held[name]?.shift()
      if (!waiting) throw new Error(`no call of ${name} is waiting`)
      waiting.resolve(value)
    },
    reject(name, text) {
      const waiting = this.held[name]?.shift()
      if (!waiting) throw new Error(`no call of ${name} is waiting`)
      waiting.reject(text)
    },
    waiting(name) {
      return this.held[name]?.length ?? 0
    },
  }

  const installs = () => state.installs
  const commands = {
    AcceptEULA() {
      state.eulaAccepted = true
    },
    ApplyUpdates() {
      state.pending = null
      state.kept = null
      if (state.pendingAfterApply) state.gameVersion = state.pendingAfterApply
    },
    CanDeleteUserData: () => state.canDeleteUserData,
    CancelUpdates() {
      state.kept = null
    },
    CheckForFreestandingLauncherUpdate: () => state.launcherUpdate,
    CheckForUpdates: () => (state.pending ? 1 : 0),
    CheckNetworkMode: () => state.offline,
    DeclineEULA() {},
    DeleteUserData() {
      state.canDeleteUserData = false
    },
    GenerateOauthURL: () => state.oauthURL,
    DismissGameCrash() {
      state.gameCrash = null
    },
    GetAnimatedBackground: () => state.animatedBackground,
    GetDiagnostics: () => state.diagnostics,
    GetLastGameCrash: () => state.gameCrash,
    GetSendErrorReports: () => state.sendErrorReports,
    SaveDiagnostics: () => '/home/player/.local/share/Orlith/orlith-diagnostics.txt',
    SetSendErrorReports(value) {
      state.sendErrorReports = value
    },
    GetChannel: () => state.channel,
    GetEULA: () => state.eula,
    GetGameVersion: () => state.gameVersion,
    GetDownloadLimit: () => state.downloadLimit,
    GetKeptDownload: () => state.kept,
    GetInstalledGameDirSizes: () => state.sizes,
    GetInstalledGames: () => installs(),
    GetLanguage: () => state.language,
    GetLastKnownGoodVersion: () => state.lkg,
    GetLauncherVersion: () => state.launcherVersion,
    GetNewsFeed: () => state.news,
    GetSupportedLanguages: () => state.languages,
    GetUserChannels: () => state.channels,
    GetUserProfile: () => (state.loggedIn ? (state.profiles.find((p) => p.uuid === state.profile) ?? null) : null),
    GetUserProfiles: () => (state.loggedIn ? state.profiles : []),
    HasAcceptedEULA: () => state.loggedIn && state.eulaAccepted,
    HasValidSession: () => state.loggedIn && state.sessionValid,
    InvalidateVersionManifests() {},
    IsUserLoggedIn: () => state.loggedIn,
    LaunchGame() {},
    LaunchLastKnownGood() {},
    LogoutUser() {
      state.loggedIn = false
    },
    OpenOrlithDir() {},
    PauseUpdates: () => state.kept,
    PendingUpdates: () => state.pending,
    ResetGameSettings() {},
    SetAnimatedBackground(value) {
      state.animatedBackground = value
    },
    SetDownloadLimit(bytesPerSecond) {
      if (bytesPerSecond !== 0 && bytesPerSecond < 128000) throw new Error('download limit below 128000 bytes per second')
      state.downloadLimit = bytesPerSecond
    },
    SetChannel(channel) {
      state.channel = channel ?? ''
    },
    SetLanguage(code) {
      if (!(code in state.languages)) throw new Error(`unsupported language: ${code}`)
      state.language = code
    },
    SetUserProfile(uuid) {
      if (!state.profiles.some((p) => p.uuid === uuid)) throw new Error(`unknown profile: ${uuid}`)
      state.profile = uuid
    },
    UninstallGame(build) {
      state.installs = state.installs.filter((b) => b.installDir !== build.installDir)
    },
    ValidateGameFiles: () => state.validationResult,
    RepairGameFiles: () => true,
  }

  // Values cross the boundary as JSON, as they do through the shell.
  const json = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)))

  const App = {}
  for (const [name, impl] of Object.entries(commands)) {
    if (state.unbound.includes(name)) continue
    App[name] = (...args) => {
      fake.calls.push({ name, args: json(args) })
      if (state.hold.includes(name)) {
        return new Promise((resolve, reject) => {
          ;(fake.held[name] ??= []).push({
            resolve: (value) => {
              try {
                resolve(json(value === undefined ? impl(...json(args)) : value))
              } catch (err) {
                reject(err.message)
              }
            },
            reject,
          })
        })
      }
      return new Promise((resolve, reject) => {
        // Answers come back on a later task, as the shell's replies do.
        setTimeout(() => {
          if (name in state.fail) return reject(state.fail[name])
          try {
            resolve(json(impl(...json(args))))
          } catch (err) {
            reject(err.message)
          }
        }, 0)
      })
    }
  }

  const runtime = {
    EventsOn(name, callback) {
      if (!fake.listeners.has(name)) fake.listeners.set(name, [])
      const list = fake.listeners.get(name)
      list.push(callback)
      return () => {
        const i = list.indexOf(callback)
        if (i >= 0) list.splice(i, 1)
      }
    },
    EventsOff(name) {
      fake.listeners.delete(name)
    },
    __emit: (name, ...args) => fake.emit(name, ...args),
    LogDebug: (m) => fake.logs.push(['debug', String(m)]),
    LogInfo: (m) => fake.logs.push(['info', String(m)]),
    LogWarning: (m) => fake.logs.push(['warn', String(m)]),
    LogError: (m) => fake.logs.push(['error', String(m)]),
    WindowMinimise: () => Promise.resolve(fake.minimised++),
    WindowStartDrag: () => Promise.resolve(),
    Quit: () => Promise.resolve(fake.quit++),
    BrowserOpenURL: (url) => Promise.resolve(fake.opened.push(String(url))),
    Environment: () => Promise.resolve({ platform: state.platform ?? 'linux', arch: 'amd64', buildType: 'dev' }),
    ClipboardSetText: (text) => {
      fake.clipboard = String(text)
      return Promise.resolve(true)
    },
  }

  Object.defineProperty(window, 'runtime', { value: Object.freeze(runtime), configurable: false, writable: false })
  Object.defineProperty(window, 'app', { value: Object.freeze({ App: Object.freeze(App) }), configurable: false })
  window.__fake = fake

  if (state.reloadOnReady) {
    document.addEventListener('DOMContentLoaded', () => setTimeout(() => fake.emit('reload'), 0), { once: true })
  }
}
