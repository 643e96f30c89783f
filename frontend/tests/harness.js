import { createPinia, setActivePinia } from 'pinia'
import { createApp, defineComponent, h } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { createCatalogue } from '../src/i18n.js'
import { routes } from '../src/router.js'
import { shellPlugin } from '../src/stores/plugin.js'

const Empty = defineComponent({ render: () => h('div') })

/** Real stores, catalogue and router (routes without their views) for store-level tests. */
export async function createHarness({ at = '/init' } = {}) {
  const i18n = createCatalogue('en')
  const router = createRouter({
    history: createMemoryHistory(),
    routes: routes.map((r) => (r.component ? { ...r, component: Empty } : r)),
  })
  const pinia = createPinia()
  pinia.use(shellPlugin({ i18n, router }))
  // The store layer applies its plugins only once it is installed in an app.
  createApp(Empty).use(pinia)
  setActivePinia(pinia)
  await router.push(at)
  return { i18n, router, pinia }
}

// Captured before any test installs fake timers, so settling works under both.
const realSetTimeout = globalThis.setTimeout

/** Lets every pending promise chain run to its end. */
export function flushPromises() {
  return new Promise((resolve) => realSetTimeout(resolve, 0))
}
