import { ref } from 'vue'
import { App, errorMessage } from './backend.js'
import { useUpdateStore } from './stores/update.js'
import { useUserStore } from './stores/user.js'

// Counts reloads so an init view that is already showing runs its decision again:
// navigating to the route it is on would not re-enter it.
export const reloadGeneration = ref(0)

/**
 * Brings the interface back to a known state and re-enters the start-up decision
 * without reloading the page. Used for the "reload" event and the relaunch buttons.
 */
export async function reloadLauncher(router, pinia) {
  useUpdateStore(pinia).resetUpdateState()
  useUserStore(pinia).hasNetworkBeenChecked = false
  try {
    await App.InvalidateVersionManifests()
  } catch (err) {
    // Stale manifests only cost a fresh fetch later; the reload must go on.
    console.warn(`invalidating version manifests failed: ${errorMessage(err)}`)
  }
  reloadGeneration.value++
  await router.push({ name: 'init' })
}
