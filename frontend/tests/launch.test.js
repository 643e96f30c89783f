import { afterEach, describe, expect, it } from 'vitest'
import { useLaunchControl } from '../src/launch.js'
import { installFakeShell, removeFakeShell } from './fakeShell.js'
import { createHarness, flushPromises } from './harness.js'

afterEach(removeFakeShell)

describe('launch control', () => {
  it('ignores a second press while a launch runs, and each instance has its own flag', async () => {
    let finish
    const shell = installFakeShell({ LaunchGame: () => new Promise((resolve) => (finish = resolve)), LaunchLastKnownGood: () => undefined })
    const { router } = await createHarness({ at: '/launch-game' })
    const main = useLaunchControl(router)
    const settings = useLaunchControl(router)

    const first = main.launch()
    expect(main.isLaunching.value).toBe(true)
    await main.launch()
    await settings.launchLastKnownGood()
    await flushPromises()
    expect(shell.App.LaunchGame).toHaveBeenCalledTimes(1)
    expect(shell.App.LaunchLastKnownGood).toHaveBeenCalledTimes(1)
    finish()
    await first
    expect(main.isLaunching.value).toBe(false)
    expect(router.currentRoute.value.name).toBe('launch-game')
  })

  it('shows the error view with the failure and clears the flag', async () => {
    installFakeShell({
      LaunchLastKnownGood: () => {
        throw new Error('no last known good build')
      },
    })
    const { router } = await createHarness({ at: '/settings' })
    const control = useLaunchControl(router)
    await control.launchLastKnownGood()
    expect(control.isLaunching.value).toBe(false)
    expect(router.currentRoute.value.name).toBe('error')
    expect(router.currentRoute.value.query.error).toBe('no last known good build')
  })
})
