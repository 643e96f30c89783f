import { markRaw } from 'vue'
import { EventsOn, errorMessage } from '../backend.js'

// Store-layer plugin: gives every store the catalogue's translate function ($t),
// the catalogue itself ($i18n, for switching language) and the router, and
// subscribes the handlers of a store's `events` option to the back end's events
// for as long as the store lives.
export function shellPlugin({ i18n, router }) {
  return ({ store, options }) => {
    const handlers = options.events ?? {}
    const unsubscribe = Object.entries(handlers).map(([name, handler]) =>
      EventsOn(name, (...args) => {
        try {
          Promise.resolve(handler.apply(store, args)).catch((err) => reportHandlerFailure(name, err))
        } catch (err) {
          reportHandlerFailure(name, err)
        }
      }),
    )
    const dispose = store.$dispose.bind(store)
    store.$dispose = () => {
      unsubscribe.forEach((off) => off())
      dispose()
    }
    return { $t: i18n.global.t, $i18n: markRaw(i18n.global), router: markRaw(router) }
  }
}

function reportHandlerFailure(name, err) {
  console.error(`handling event "${name}" failed: ${errorMessage(err)}`)
}
