// Stands in for the native shell's injected page API, which only exists inside
// the launcher's web view (that side is tested under Xvfb). Commands answer like
// the shell does: a thrown error becomes a rejection with the bare error text.
import { vi } from 'vitest'

export function installFakeShell(commands = {}) {
  const listeners = new Map()
  const log = { info: [], error: [] }
  const App = {}
  for (const [name, impl] of Object.entries(commands)) {
    App[name] = vi.fn(async (...args) => {
      try {
        return await impl(...args)
      } catch (err) {
        throw err instanceof Error ? err.message : err
      }
    })
  }
  const runtime = {
    EventsOn(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      const entry = (...args) => callback(...args)
      listeners.get(name).add(entry)
      return () => listeners.get(name).delete(entry)
    },
    __emit(name, ...args) {
      for (const cb of [...(listeners.get(name) ?? [])]) cb(...args)
    },
    LogInfo: (message) => log.info.push(message),
    LogError: (message) => log.error.push(message),
    WindowMinimise: vi.fn(),
    Quit: vi.fn(),
    BrowserOpenURL: vi.fn(),
    Environment: async () => ({ platform: 'linux', arch: 'amd64', buildType: 'production' }),
    ClipboardSetText: async () => true,
  }
  window.app = { App }
  window.runtime = runtime
  return { App, emit: runtime.__emit, log, listenerCount: (name) => listeners.get(name)?.size ?? 0 }
}

export function removeFakeShell() {
  delete window.app
  delete window.runtime
}
