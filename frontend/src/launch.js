import { ref } from 'vue'
import { App, errorMessage } from './backend.js'

/**
 * The Play and "launch last known good" control. Each view has its own instance, so a
 * launch in one never disables the button of another; a second press while a launch
 * is under way is ignored.
 */
export function useLaunchControl(router) {
  const isLaunching = ref(false)

  const run = (command) => async () => {
    if (isLaunching.value) return
    isLaunching.value = true
    try {
      await command()
    } catch (err) {
      await router.push({ name: 'error', query: { error: errorMessage(err) } })
    } finally {
      isLaunching.value = false
    }
  }

  return {
    isLaunching,
    launch: run(() => App.LaunchGame()),
    launchLastKnownGood: run(() => App.LaunchLastKnownGood()),
  }
}
