import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { createWebHistory } from 'vue-router'
import App from './App.vue'
import { EventsOn, LogDebug, LogInfo } from './backend.js'
import { createCatalogue, initialLocale } from './i18n.js'
import { reloadLauncher } from './reload.js'
import { createLauncherRouter } from './router.js'
import { shellPlugin } from './stores/plugin.js'
import { useUpdateStore } from './stores/update.js'
import { useUserStore } from './stores/user.js'

const preventDefault = (event) => event.preventDefault()

/** Starts the page: store layer, drop guard, mount, then the global event subscriptions. */
export function startPage({ mountTarget = '#app', history, storage } = {}) {
  // Start-up marks for the log, in milliseconds since the navigation began.
  const started = performance.now()
  history ??= createWebHistory()
  const i18n = createCatalogue(initialLocale(storage))
  const router = createLauncherRouter(history)

  const pinia = createPinia()
  pinia.use(shellPlugin({ i18n, router }))

  // Files dropped on the window would otherwise replace the page.
  document.addEventListener('dragover', preventDefault)
  document.addEventListener('drop', preventDefault)

  const app = createApp(App)
  app.use(pinia)
  app.use(router)
  app.use(i18n)
  app.mount(mountTarget)
  LogDebug(`page mounted: script ran at ${Math.round(started)} ms, mounted at ${Math.round(performance.now())} ms`)

  const fail = (what) => (err) => console.error(`${what} failed:`, err)
  const unsubscribe = [
    EventsOn('error', (message) => {
      router.push({ name: 'error', query: { error: String(message ?? '') } }).catch(fail('showing the error view'))
    }),
    EventsOn('profile_changed', () => {
      const update = useUpdateStore(pinia)
      useUserStore(pinia)
        .load()
        .then(() => update.fetchInstallInfo())
        .catch(fail('reloading the profile'))
    }),
    EventsOn('reload', () => {
      LogInfo('frontend received reload')
      reloadLauncher(router, pinia).catch(fail('reload'))
    }),
  ]

  const stop = () => {
    unsubscribe.forEach((off) => off())
    document.removeEventListener('dragover', preventDefault)
    document.removeEventListener('drop', preventDefault)
    app.unmount()
  }
  return { app, router, pinia, i18n, stop }
}
