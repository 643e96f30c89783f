// Page tests: the built interface in headless Chromium against the fake back end.
// Each test walks one road a player takes and keeps a screenshot of every view it meets.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import {
  EULA_TEXT,
  installedScenario,
  installs,
  launchBrowser,
  openLauncher,
  screenshot,
  startServer,
  waitForPath,
} from './harness.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

// Opens the launcher and closes it after `body`, failing on page errors or outside requests.
async function withLauncher(scenario, body, options) {
  const launcher = await openLauncher(browser, server.base, scenario, options)
  try {
    await body(launcher)
    assert.deepEqual(launcher.errors, [], 'the page threw')
    assert.deepEqual(launcher.outside, [], 'the page reached beyond 127.0.0.1')
    assert.deepEqual(await launcher.violations(), [], 'the page needs something its policy refuses')
  } finally {
    await launcher.close()
  }
}

const calls = (page, name) => page.evaluate((n) => window.__fake.callsOf(n), name)
const emit = (page, name, ...args) => page.evaluate(([n, a]) => window.__fake.emit(n, ...a), [name, args])
const release = (page, name, value) => page.evaluate(([n, v]) => window.__fake.release(n, v), [name, value])
const rejectCall = (page, name, text) => page.evaluate(([n, t]) => window.__fake.reject(n, t), [name, text])
const setState = (page, patch) => page.evaluate((p) => Object.assign(window.__fake.state, p), patch)
const waitHeld = (page, name, count = 1) =>
  page.waitForFunction(([n, c]) => window.__fake.waiting(n) >= c, [name, count], { timeout: 5000 })
const notifications = (page) => page.locator('.notification__text').allTextContents()

describe('start-up and sign-in', () => {
  it('shows init, then the sign-in one second after the session check, and the main view after signing in', async () => {
    await withLauncher({ loggedIn: false, hold: ['CheckNetworkMode'], reloadOnReady: false }, async ({ page }) => {
      await waitForPath(page, '/init')
      await page.getByText('Loading...').waitFor()
      await screenshot(page, '01-init')
      await waitHeld(page, 'CheckNetworkMode')
      await release(page, 'CheckNetworkMode')

      await page.getByText('Fetching account data...').waitFor()
      const t0 = Date.now()
      await waitForPath(page, '/login')
      assert.ok(Date.now() - t0 >= 900, 'the sign-in view appears a second after the session check')
      assert.deepEqual(await calls(page, 'LogoutUser'), [], 'nobody was signed in to sign out')

      // The arrow's text tells where the button leaves to.
      const signIn = page.getByRole('button', { name: 'Sign in Opens in your browser', exact: true })
      await page.waitForFunction(() => !document.querySelector('.login-view__button').disabled)
      await screenshot(page, '02-login')
      await signIn.click()
      assert.deepEqual(await page.evaluate(() => window.__fake.opened), [
        'https://oauth.accounts.localhost:18443/oauth2/auth?client_id=launcher',
      ])
      assert.equal((await calls(page, 'CheckForFreestandingLauncherUpdate')).length, 2, 'asked again by the sign-in view')

      // The browser sign-in succeeded: the back end saves the account and emits "reload".
      await setState(page, installedScenario(server.base, { loggedIn: true, hold: [] }))
      await emit(page, 'reload')
      await waitForPath(page, '/launch-game')
      await page.getByRole('button', { name: 'Play', exact: true }).waitFor()
      assert.deepEqual((await calls(page, 'CheckNetworkMode')).at(-1), [true, 'initial_network_check'])
      assert.ok((await calls(page, 'InvalidateVersionManifests')).length >= 1)
    })
  })

  it('shows the error view when the sign-in URL cannot be made or a command is not bound', async () => {
    await withLauncher({ loggedIn: false, fail: { GenerateOauthURL: 'unable to start sign-in listener: address in use' } }, async ({ page }) => {
      await waitForPath(page, '/error')
      await page.getByText('unable to start sign-in listener: address in use').waitFor()
    })
    await withLauncher({ unbound: ['HasAcceptedEULA'] }, async ({ page }) => {
      await waitForPath(page, '/error')
      await page.getByText('command not available: HasAcceptedEULA').waitFor()
    })
  })
})

describe('EULA', () => {
  it('renders the agreement, opens its links outside, copies it, and continues after accepting', async () => {
    await withLauncher(installedScenario(server.base, { eulaAccepted: false }), async ({ page }) => {
      await waitForPath(page, '/eula')
      await page.locator('.eula__text h1').waitFor()
      assert.match(await page.locator('.eula__text h1').textContent(), /End User License Agreement/)
      assert.equal(await page.locator('.eula__text script, .eula__text img, .eula__text iframe').count(), 0)
      await screenshot(page, '03-eula')

      await page.locator('.eula__text [data-href^="https:"]').first().click()
      await page.locator('.eula__text [data-href^="mailto:"]').first().focus()
      await page.keyboard.press('Enter')
      const opened = await page.evaluate(() => window.__fake.opened)
      assert.equal(opened.length, 2)
      assert.match(opened[0], /^https:\/\/orlith\.norvane\.com\//)
      assert.match(opened[1], /^mailto:/)
      assert.equal(new URL(page.url()).pathname, '/eula', 'links never navigate the window')

      await page.getByRole('button', { name: 'Copy text', exact: true }).click()
      await page.waitForFunction(() => window.__fake.clipboard !== null)
      assert.equal(await page.evaluate(() => window.__fake.clipboard), EULA_TEXT)

      // Escape does nothing here: there is no close button.
      await page.keyboard.press('Escape')
      assert.equal(new URL(page.url()).pathname, '/eula')

      await page.getByRole('button', { name: 'Accept', exact: true }).click()
      await waitForPath(page, '/launch-game')
      assert.equal((await calls(page, 'AcceptEULA')).length, 1)
    })
  })

  it('declines through the back end, and a failed acceptance shows the error view', async () => {
    await withLauncher(installedScenario(server.base, { eulaAccepted: false, fail: { AcceptEULA: 'unable to accept EULA: 503' } }), async ({ page }) => {
      await page.getByRole('button', { name: 'Decline', exact: true }).click()
      await page.waitForFunction(() => window.__fake.callsOf('DeclineEULA').length === 1)
      await page.getByRole('button', { name: 'Accept', exact: true }).click()
      await waitForPath(page, '/error')
      await page.getByText('unable to accept EULA: 503').waitFor()
    })
  })
})

describe('main view', () => {
  it('shows news, switches profile, and launches the game once per press', async () => {
    await withLauncher(installedScenario(server.base, { hold: ['LaunchGame'] }), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.getByText('The Hollow Tide rises').waitFor()
      await page.getByText('Version: 2026.1.3').waitFor()
      await page.mouse.move(5, 600)
      await screenshot(page, '04-launch-game')

      // News: details open outside, indicators select, the first slide is active.
      await page.getByRole('button', { name: 'Details', exact: true }).click()
      assert.deepEqual(await page.evaluate(() => window.__fake.opened), ['https://orlith.norvane.com/news/hollow-tide'])
      await page.getByRole('button', { name: 'Go to slide 3', exact: true }).click()
      await page.getByText('Community build contest').waitFor()
      assert.equal(await page.getByRole('button', { name: 'Go to slide 3', exact: true }).getAttribute('aria-current'), 'true')
      await page.getByRole('button', { name: 'Pause news', exact: true }).click()
      await page.getByRole('button', { name: 'Play news', exact: true }).waitFor()

      // Profiles by keyboard: open, move down, choose.
      const profile = page.getByRole('button', { name: 'Profile', exact: true })
      assert.equal((await profile.textContent()).trim(), 'Ravenna')
      await profile.focus()
      await page.keyboard.press('ArrowDown')
      await page.getByRole('option', { name: 'Tobin', exact: true }).waitFor()
      await page.keyboard.press('ArrowDown')
      await page.keyboard.press('Enter')
      await page.waitForFunction(() => document.querySelector('.launch-game__profile .oldropdown__label').textContent === 'Tobin')
      assert.deepEqual(await calls(page, 'SetUserProfile'), [['u-2']])

      const play = page.getByRole('button', { name: 'Play', exact: true })
      await play.click()
      await waitHeld(page, 'LaunchGame')
      assert.equal(await play.isDisabled(), true, 'Play waits for the launch')
      await release(page, 'LaunchGame')
      await page.waitForFunction(() => !document.querySelector('.play-orlith__button').disabled)
      assert.equal((await calls(page, 'LaunchGame')).length, 1)
    })
  })

  it('installs with progress, cancels, installs again to the end, and a failed profile change is logged', async () => {
    const scenario = installedScenario(server.base, {
      gameVersion: null,
      pending: { PrimaryAction: 'update_action.install', GameVersion: '2026.1.3' },
      pendingAfterApply: '2026.1.3',
      hold: ['ApplyUpdates', 'CancelUpdates'],
    })
    await withLauncher(scenario, async ({ page }) => {
      await waitForPath(page, '/launch-game')
      const install = page.getByRole('button', { name: 'Install', exact: true })
      await install.waitFor()
      await page.getByText('Game version 2026.1.3').waitFor()
      await page.mouse.move(5, 600)
      await screenshot(page, '05-launch-game-install')

      await install.click()
      await page.getByText('Preparing...').waitFor()
      assert.equal(await page.locator('.launcher__footer').count(), 0, 'the footer hides while installing')
      await emit(page, 'update:status', {
        message: { id: 'downloading_patch', params: { current: 1, total: 3 } },
        progress: 0.304,
        cancel_info: { message: { id: 'update_status.cancelling_updates' } },
        download_progress: 12_582_912,
        download_total: 41_943_040,
        download_bps: 2_097_152,
      })
      await page.getByText('Downloading patch 1/3 - 12.00 MB/40.00 MB - 2.00 MB/s').waitFor()
      assert.equal(await page.locator('.progress__percent').textContent(), '30%')
      assert.equal(await page.locator('.progress__fill').evaluate((el) => el.style.width), '30%')
      assert.equal(await page.locator('.progress__texture').evaluate((el) => el.style.clipPath), 'inset(0px 70% 0px 0px)')
      assert.equal((await page.locator('.progress__eta').textContent()).trim(), 'Time left: in 15 seconds')
      await screenshot(page, '06-launch-game-progress')

      await page.getByRole('button', { name: 'Cancel', exact: true }).click()
      await page.getByText('Cancelling updates...').waitFor()
      await screenshot(page, '07-launch-game-cancelling')
      await waitHeld(page, 'CancelUpdates')
      await release(page, 'CancelUpdates')
      // The cancelled apply returns once cancellation has finished.
      await page.evaluate(() => window.__fake.held.ApplyUpdates.shift().resolve(null))
      await install.waitFor()

      // Without cancel information the progress offers no cancel button.
      await install.click()
      await emit(page, 'update:status', { message: { id: 'applying_patch', params: { current: 3, total: 3 } }, progress: 0.91 })
      await page.getByText('Applying patch 3/3').waitFor()
      assert.equal(await page.getByRole('button', { name: 'Cancel', exact: true }).count(), 0)
      await release(page, 'ApplyUpdates')
      await page.getByRole('button', { name: 'Play', exact: true }).waitFor()
      await page.getByText('Version: 2026.1.3').waitFor()

      await setState(page, { fail: { SetUserProfile: 'unable to save account: disk full' } })
      await page.getByRole('button', { name: 'Profile', exact: true }).click()
      await page.getByRole('option', { name: 'Tobin', exact: true }).click()
      await waitForPath(page, '/error')
      const logs = await page.evaluate(() => window.__fake.logs)
      assert.ok(logs.some(([level, m]) => level === 'error' && m === 'Failed to set user profile: unable to save account: disk full'))
    })
  })

  it('shows the download beside Update, the disk it needs when that is close, and a refusal for want of room', async () => {
    const refusal = 'Not enough disk space: this update needs 1.3 GB, 0.9 GB is free on /home.'
    const scenario = installedScenario(server.base, {
      pending: { PrimaryAction: 'update_action.update', GameVersion: '2026.1.4', DownloadSize: 1_288_490_189 },
      hold: ['ApplyUpdates'],
    })
    await withLauncher(scenario, async ({ page }) => {
      await waitForPath(page, '/launch-game')
      const update = page.getByRole('button', { name: 'Update · 1.2 GB', exact: true })
      await update.waitFor()
      await page.mouse.move(5, 600)
      await screenshot(page, '16-launch-game-update-size')

      await update.click()
      await emit(page, 'notify', {
        message: { id: 'update_status.disk_space_needed', params: { need: '1.3 GB', free: '2.1 GB', mount: '/home' } },
        type: 'info',
        duration: 0,
      })
      await page.getByText('This needs up to 1.3 GB of disk space; 2.1 GB is free on /home.').waitFor()
      await waitHeld(page, 'ApplyUpdates')
      await rejectCall(page, 'ApplyUpdates', refusal)
      await waitForPath(page, '/error')
      await page.getByText(refusal).waitFor()
      await screenshot(page, '17-error-no-room')
    })
  })

  it('pauses a download and resumes it, offers to continue a kept one after a restart, and sets the speed limit', async () => {
    const kept = { received: 432_013_312, total: 1_288_490_189 }
    const pending = { PrimaryAction: 'update_action.update', GameVersion: '2026.1.4' }
    await withLauncher(installedScenario(server.base, { pending, hold: ['ApplyUpdates'] }), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.getByRole('button', { name: 'Update', exact: true }).click()
      const cancelInfo = { message: { id: 'update_status.cancelling_updates' } }
      // Applying: no pause, and the page says why.
      await emit(page, 'update:status', { message: { id: 'applying_patch', params: { current: 1, total: 2 } }, progress: 0.5, cancel_info: cancelInfo })
      await page.getByText('Pause is offered while downloading; now only Cancel stops it.').waitFor()
      assert.equal(await page.getByRole('button', { name: 'Pause', exact: true }).count(), 0)
      await emit(page, 'update:status', {
        message: { id: 'downloading_patch', params: { current: 1, total: 2 } },
        progress: 0.3,
        cancel_info: cancelInfo,
        download_progress: kept.received,
        download_total: kept.total,
        download_bps: 2_097_152,
      })
      await setState(page, { kept })
      await page.getByRole('button', { name: 'Pause', exact: true }).click()
      await page.getByText('Paused · 412.00 MB of 1.20 GB').waitFor()
      await page.evaluate(() => window.__fake.held.ApplyUpdates.shift().resolve(null))
      await page.getByRole('button', { name: 'Resume', exact: true }).waitFor()
      await page.mouse.move(5, 600)
      await screenshot(page, '19-launch-game-paused')
      await page.getByRole('button', { name: 'Resume', exact: true }).click()
      await page.getByText('Preparing...').waitFor()
      assert.equal((await calls(page, 'ApplyUpdates')).length, 2)
      await release(page, 'ApplyUpdates')
      await page.getByRole('button', { name: 'Play', exact: true }).waitFor()
    })

    // Started again with a part kept from the last run.
    await withLauncher(installedScenario(server.base, { pending, kept }), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.getByText('An update is partly downloaded (412.00 MB of 1.20 GB).').waitFor()
      await page.mouse.move(5, 600)
      await screenshot(page, '20-launch-game-continue')
      await page.getByRole('button', { name: 'Cancel', exact: true }).click()
      await page.getByRole('button', { name: 'Update', exact: true }).waitFor()
      assert.equal((await calls(page, 'CancelUpdates')).length, 1)

      await page.getByRole('button', { name: 'Settings', exact: true }).click()
      await waitForPath(page, '/settings')
      const limit = page.getByRole('spinbutton', { name: 'Download speed limit' })
      assert.equal(await limit.inputValue(), '')
      const unit = page.getByRole('button', { name: 'Download speed limit', exact: true })
      await unit.click()
      await page.getByRole('option', { name: 'KB/s', exact: true }).click()
      await limit.fill('50')
      await limit.press('Enter')
      await page.getByText('Enter at least 128 KB/s, or leave it empty for no limit.').waitFor()
      assert.deepEqual(await calls(page, 'SetDownloadLimit'), [])
      await unit.click()
      await page.getByRole('option', { name: 'MB/s', exact: true }).click()
      await page.waitForFunction(() => window.__fake.callsOf('SetDownloadLimit').length === 1)
      assert.deepEqual(await calls(page, 'SetDownloadLimit'), [[50_000_000]])
      await limit.fill('5')
      await limit.press('Enter')
      await page.waitForFunction(() => window.__fake.callsOf('SetDownloadLimit').length === 2)
      assert.deepEqual((await calls(page, 'SetDownloadLimit')).at(-1), [5_000_000])
      await screenshot(page, '18-settings-download-limit')
    })
  })

  it('offline without an installed game says so instead of Play, and "Go online" re-runs start-up', async () => {
    const scenario = installedScenario(server.base, { offline: true, gameVersion: null, hold: [] })
    await withLauncher(scenario, async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.getByText('You are offline and Orlith is not installed yet.', { exact: false }).waitFor()
      await page.getByText('Offline mode', { exact: true }).waitFor()
      assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).count(), 0)
      assert.deepEqual(await calls(page, 'CheckForUpdates'), [], 'offline start-up checks no updates')
      await page.mouse.move(5, 600)
      await screenshot(page, '08-launch-game-offline')

      await setState(page, { offline: false, gameVersion: '2026.1.3', hold: ['CheckNetworkMode'] })
      const before = (await calls(page, 'CheckNetworkMode')).length
      await page.getByRole('button', { name: 'Go online', exact: true }).click()
      await page.getByRole('button', { name: 'Checking...', exact: true }).waitFor()
      assert.equal(await page.getByRole('button', { name: 'Checking...', exact: true }).isDisabled(), true)
      await waitHeld(page, 'CheckNetworkMode')
      await setState(page, { hold: [] })
      await release(page, 'CheckNetworkMode')
      await page.getByRole('button', { name: 'Play', exact: true }).waitFor()
      const checks = await calls(page, 'CheckNetworkMode')
      assert.deepEqual(checks[before], [true, 'go_online_button'])
      assert.equal(await page.getByText('Offline mode', { exact: true }).count(), 0)
    })
  })

  it('follows back-end events: network mode, notifications, hints and errors', async () => {
    await withLauncher(installedScenario(server.base), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await emit(page, 'notify', { message: { id: 'offline.now_online' } })
      await emit(page, 'notify', { message: { id: 'launch_game.play_request_failed' }, type: 'error', duration: 0 })
      await setState(page, { pending: { PrimaryAction: 'update_action.update', GameVersion: '2026.1.4' } })
      await emit(page, 'hint:updates_available')
      await page.getByRole('button', { name: 'Update', exact: true }).waitFor()
      assert.deepEqual(await notifications(page), [
        'You are now online!',
        "Looks like you're offline or our services are unavailable. Click Play again to launch Orlith in offline mode.",
        'New updates are available!',
      ])
      assert.deepEqual(await page.locator('.notification').evaluateAll((els) =>
          els.map((e) => ['success', 'error', 'info'].find((type) => e.classList.contains(`notification--${type}`))),
        ), [
        'success',
        'error',
        'info',
      ])
      await page.mouse.move(5, 600)
      await screenshot(page, '09-notifications')
      await page.getByRole('button', { name: 'Close', exact: true }).nth(1).click()
      await page.waitForFunction(() => document.querySelectorAll('.notification').length === 2)

      await setState(page, { news: [{ title: 'Servers are back', description: 'Thanks for waiting.' }] })
      await emit(page, 'hint:news_available')
      await page.getByText('Servers are back').waitFor()
      assert.equal(await page.locator('.news__indicator').count(), 1)

      await emit(page, 'setNetworkMode', 'offline')
      await page.getByText('Offline mode', { exact: true }).waitFor()

      await emit(page, 'error', 'unable to refresh account: access_denied')
      await waitForPath(page, '/error')
      await page.getByText('The launcher could not access its files.', { exact: false }).waitFor()
    })
  })
})

describe('content security policy', () => {
  it('refuses a script written into the page, and shows news pictures handed inline', async () => {
    const picture = `data:image/svg+xml;base64,${Buffer.from(
      '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#4a6"/></svg>',
    ).toString('base64')}`
    const scenario = installedScenario(server.base, { news: [{ title: 'Inline picture', description: 'x', image_url: picture }] })
    const launcher = await openLauncher(browser, server.base, scenario)
    try {
      const { page } = launcher
      await waitForPath(page, '/launch-game')
      await page.getByText('Inline picture').waitFor()
      const shown = await page.locator('.news__slide').evaluate((el) => getComputedStyle(el).backgroundImage)
      assert.ok(shown.startsWith('url("data:image/svg+xml;base64,'), shown)
      assert.deepEqual(await launcher.violations(), [], 'the inline picture is allowed')

      // Text that found its way into the page as markup, and code made from a string.
      const ran = await page.evaluate(async () => {
        const s = document.createElement('script')
        s.textContent = 'window.__injected = true'
        document.body.appendChild(s)
        const div = document.createElement('div')
        div.innerHTML = '<img src="x" onerror="window.__injected = true">'
        document.body.appendChild(div)
        // Later, outside this evaluation, which the browser's tools may run with eval allowed.
        const evaluated = await new Promise((resolve) =>
          setTimeout(() => {
            try {
              resolve(window.eval('true'))
            } catch {
              resolve(false)
            }
          }, 200),
        )
        return { injected: window.__injected === true, evaluated }
      })
      assert.deepEqual(ran, { injected: false, evaluated: false })
      const directives = (await launcher.violations()).map((v) => v.split(' ')[0])
      assert.ok(directives.includes('script-src-elem'), directives.join(', '))
      assert.ok(directives.includes('script-src-attr'), directives.join(', '))
      assert.ok(directives.includes('script-src'), directives.join(', '))
      assert.deepEqual(launcher.errors, [])
    } finally {
      await launcher.close()
    }
  })
})

describe('settings and uninstall', () => {
  it('changes settings, checks for updates, and returns with Escape', async () => {
    await withLauncher(installedScenario(server.base), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.getByRole('button', { name: 'Settings', exact: true }).click()
      await waitForPath(page, '/settings')
      await page.getByText('(2026.1.2)').waitFor()
      await page.waitForFunction(() => document.querySelector('.launcher-version')?.textContent.includes('2026'))
      await screenshot(page, '10-settings')
      assert.equal(await page.getByRole('button', { name: 'Settings', exact: true }).count(), 0, 'no cog on the settings view')
      assert.equal(await page.locator('.launcher__footer').count(), 0, 'no footer on the settings view')

      // Patchline with the mouse.
      await page.getByRole('button', { name: 'Patchline', exact: true }).click()
      await page.getByRole('option', { name: 'pre-release', exact: true }).click()
      await page.waitForFunction(() => window.__fake.callsOf('SetChannel').length === 1)
      assert.deepEqual(await calls(page, 'SetChannel'), [['pre-release']])
      // A click beside an open list closes it without choosing.
      await page.getByRole('button', { name: 'Language', exact: true }).click()
      await page.getByRole('option', { name: 'English', exact: true }).waitFor()
      await page.mouse.click(500, 600)
      assert.equal(await page.getByRole('listbox').first().isVisible(), false)

      const toggle = page.getByRole('switch', { name: 'Animated background', exact: true })
      assert.equal(await toggle.getAttribute('aria-checked'), 'true')
      await toggle.focus()
      await page.keyboard.press('Space')
      await page.waitForFunction(() => document.querySelector('.curse-bg--still'))
      assert.deepEqual(await calls(page, 'SetAnimatedBackground'), [[false]])
      assert.equal(await page.locator('.curse-bg__glow').evaluate((el) => getComputedStyle(el).animationName), 'none')

      await page.getByRole('button', { name: 'Open directory', exact: true }).click()
      await page.waitForFunction(() => window.__fake.callsOf('OpenOrlithDir').length === 1)

      await page.getByRole('button', { name: 'Check for updates', exact: true }).click()
      await page.waitForFunction(() => [...document.querySelectorAll('.notification__text')].some((n) => n.textContent === 'You are up to date.'))
      assert.deepEqual((await notifications(page)).slice(0, 2), ['Checking for updates...', 'You are up to date.'])
      assert.deepEqual(await calls(page, 'CheckForUpdates').then((c) => c.at(-1)), [true])

      await page.getByRole('button', { name: 'Launch last known good', exact: true }).click()
      await page.waitForFunction(() => window.__fake.callsOf('LaunchLastKnownGood').length === 1)

      await page.keyboard.press('Escape')
      await waitForPath(page, '/launch-game')
    })
  })

  it('signs out to the sign-in view', async () => {
    await withLauncher(installedScenario(server.base), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.getByRole('button', { name: 'Settings', exact: true }).click()
      await page.getByRole('button', { name: 'Sign out', exact: true }).click()
      await waitForPath(page, '/login')
      assert.equal((await calls(page, 'LogoutUser')).length, 1)
      assert.equal(await page.getByRole('button', { name: 'Settings', exact: true }).count(), 0, 'no cog when signed out')
    })
  })

  it('finds a launcher update from the settings and runs it', async () => {
    await withLauncher(installedScenario(server.base, { hold: ['ApplyUpdates'] }), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await setState(page, { launcherUpdate: true, pending: { PrimaryAction: 'update_action.update', GameVersion: null } })
      await page.getByRole('button', { name: 'Settings', exact: true }).click()
      await page.getByRole('button', { name: 'Check for updates', exact: true }).click()
      await waitForPath(page, '/launcher-update')
      await waitHeld(page, 'ApplyUpdates')
      await emit(page, 'update:status', {
        message: { id: 'downloading_launcher', params: { version: '2026.02.03-4c1d2e0' } },
        progress: 0.62,
        download_progress: 9_437_184,
        download_total: 15_204_352,
        download_bps: 3_145_728,
      })
      await page.getByText('Downloading Orlith Launcher 2026.02.03-4c1d2e0', { exact: false }).waitFor()
      await screenshot(page, '11-launcher-update')
      await release(page, 'ApplyUpdates')
      await page.getByText('Restarting the launcher...').waitFor()
      assert.ok((await notifications(page)).includes('New updates are available!'))
    })
  })

  it('lists installed builds with sizes and runs each action from the main view', async () => {
    const scenario = installedScenario(server.base, { hold: ['ValidateGameFiles', 'RepairGameFiles'] })
    await withLauncher(scenario, async ({ page }) => {
      await waitForPath(page, '/launch-game')
      const openUninstall = async () => {
        await page.getByRole('button', { name: 'Settings', exact: true }).click()
        await waitForPath(page, '/settings')
        await page.getByRole('button', { name: 'Uninstall', exact: true }).click()
        await waitForPath(page, '/uninstall')
        await page.locator('.uninstall__build').first().waitFor()
      }
      await openUninstall()
      assert.deepEqual(await page.locator('.uninstall__version').allTextContents(), [
        '2026.1.3 · 3.22 GB',
        '2026.1.2 · 3.16 GB',
        '2026.2.0-pre.4 · 3.36 GB',
      ])
      assert.equal(await page.locator('.uninstall__badge').count(), 1)
      assert.equal(await page.getByRole('button', { name: 'Validate', exact: true }).count(), 2)
      await screenshot(page, '12-uninstall')

      // Delete user data: Escape and a click beside the dialog keep the data.
      await page.getByRole('button', { name: 'Delete user data', exact: true }).click()
      await page.getByRole('alertdialog').waitFor()
      await screenshot(page, '13-uninstall-confirm')
      await page.keyboard.press('Escape')
      await page.getByRole('alertdialog').waitFor({ state: 'detached' })
      assert.equal(new URL(page.url()).pathname, '/uninstall', 'Escape closed only the dialog')
      await page.getByRole('button', { name: 'Delete user data', exact: true }).click()
      await page.mouse.click(60, 400)
      await page.getByRole('alertdialog').waitFor({ state: 'detached' })
      await page.getByRole('button', { name: 'Delete user data', exact: true }).click()
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete', exact: true }).click()
      await waitForPath(page, '/launch-game')
      await page.waitForFunction(() => window.__fake.callsOf('DeleteUserData').length === 1)
      await page.getByText('User data has been deleted.').waitFor()

      // Validate: back on the main view before the progress shows, then a failure.
      await openUninstall()
      await page.getByRole('button', { name: 'Validate', exact: true }).first().click()
      await waitHeld(page, 'ValidateGameFiles')
      assert.equal(new URL(page.url()).pathname, '/launch-game')
      await page.locator('.progress').waitFor()
      assert.deepEqual(await calls(page, 'ValidateGameFiles'), [[installs[0]]])
      await rejectCall(page, 'ValidateGameFiles', 'validation failed: 2 files are damaged')
      await waitForPath(page, '/validation-error')
      await page.getByText('validation failed: 2 files are damaged').waitFor()
      await screenshot(page, '14-validation-error')
      assert.equal(await page.getByRole('button', { name: 'Repair', exact: true }).count(), 1)
      await page.getByRole('button', { name: 'Continue', exact: true }).click()
      await waitForPath(page, '/launch-game')

      // Repair, beside Validate: from the main view too, with its progress there.
      await openUninstall()
      assert.equal(await page.getByRole('button', { name: 'Repair', exact: true }).count(), 3)
      await page.getByRole('button', { name: 'Repair', exact: true }).first().click()
      await waitHeld(page, 'RepairGameFiles')
      assert.equal(new URL(page.url()).pathname, '/launch-game')
      await page.locator('.progress').waitFor()
      assert.deepEqual(await calls(page, 'RepairGameFiles'), [[installs[0]]])
      await release(page, 'RepairGameFiles')
      await page.getByText('The game files have been repaired.').waitFor()

      // Uninstall the pre-release build.
      await openUninstall()
      await page.getByRole('button', { name: 'Uninstall', exact: true }).nth(2).click()
      await waitForPath(page, '/launch-game')
      await page.getByText('The game has been uninstalled.').waitFor()
      assert.deepEqual(await calls(page, 'UninstallGame'), [[installs[2]]])

      // Reset game settings.
      await openUninstall()
      assert.equal(await page.locator('.uninstall__build').count(), 2)
      await page.getByRole('button', { name: 'Reset game settings', exact: true }).click()
      await waitForPath(page, '/launch-game')
      await page.getByText('The game settings have been reset.').waitFor()
    })
  })

  it('shows the list without waiting more than a second for sizes, and an empty list', async () => {
    await withLauncher(installedScenario(server.base, { hold: ['GetInstalledGameDirSizes'], reloadOnReady: false }), async ({ page }) => {
      await page.goto(`${server.base}/uninstall`)
      await page.getByText('Scanning installed versions...').waitFor()
      const t0 = Date.now()
      await page.locator('.uninstall__build').first().waitFor()
      assert.ok(Date.now() - t0 < 2000)
      assert.equal(await page.locator('.uninstall__version').first().textContent(), '2026.1.3')
      await release(page, 'GetInstalledGameDirSizes')
      await page.getByText('2026.1.3 · 3.22 GB').waitFor()
    })
    await withLauncher(installedScenario(server.base, { installs: [], canDeleteUserData: false, reloadOnReady: false }), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.goto(`${server.base}/uninstall`)
      await page.getByText('No versions are installed.').waitFor()
      assert.equal(await page.getByRole('button', { name: 'Delete user data', exact: true }).isDisabled(), true)
    })
  })
})

describe('error views', () => {
  it('shows the message, access-denied advice in any letter case, and relaunches', async () => {
    await withLauncher(installedScenario(server.base), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await emit(page, 'error', 'unable to write build: open /opt/orlith/latest/game.jar: PERMISSION DENIED')
      await waitForPath(page, '/error')
      await page.getByText('Anti-virus software is blocking the launcher.', { exact: false }).waitFor()
      await screenshot(page, '15-error')
      await page.getByRole('button', { name: 'Report a bug', exact: true }).click()
      assert.match((await page.evaluate(() => window.__fake.opened))[0], /^https:\/\//)

      await page.getByRole('button', { name: 'Relaunch', exact: true }).click()
      await waitForPath(page, '/launch-game')
    })
    await withLauncher(installedScenario(server.base, { reloadOnReady: false }), async ({ page }) => {
      await page.goto(`${server.base}/error`)
      await page.getByText('An unknown error occurred.').waitFor()
      assert.equal(await page.locator('.message-view__advice').count(), 0)
    })
  })
})

describe('accessibility', () => {
  it('reaches every control of the main view by keyboard, each with a name and a visible focus ring', async () => {
    await withLauncher(installedScenario(server.base), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.getByRole('button', { name: 'Play', exact: true }).waitFor()
      const seen = []
      for (let i = 0; i < 20; i++) {
        await page.keyboard.press('Tab')
        const focused = await page.evaluate(() => {
          const el = document.activeElement
          if (!el || el === document.body) return null
          const style = getComputedStyle(el)
          const name = el.getAttribute('aria-label') || el.textContent.trim() || el.querySelector('img')?.alt || ''
          return { name, ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 }
        })
        if (!focused || seen.some((s) => s.name === focused.name)) break
        seen.push(focused)
      }
      const names = seen.map((s) => s.name)
      for (const name of ['Settings', 'Minimise', 'Close', 'Profile', 'Details', 'Pause news', 'Go to slide 1', 'Play', 'Join the Orlith community', 'Norvane Studios website']) {
        assert.ok(names.some((n) => n === name || n.startsWith(name)), `${name} is reachable by Tab (got ${names.join(', ')})`)
      }
      for (const s of seen) {
        assert.ok(s.name, 'every focusable control has a name')
        assert.ok(s.ring, `${s.name} shows a focus ring`)
      }
    })
  })

  it('pauses the background while the window is not focused, and goes on where it stopped', async () => {
    await withLauncher(installedScenario(server.base), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      const states = () =>
        page.locator('.curse-bg *').evaluateAll((els) =>
          els.filter((el) => getComputedStyle(el).animationName !== 'none').map((el) => getComputedStyle(el).animationPlayState),
        )
      assert.ok((await states()).length >= 3, 'the scene moves')
      assert.ok((await states()).every((s) => s === 'running'))
      await page.evaluate(() => window.dispatchEvent(new Event('blur')))
      await page.waitForFunction(() => document.querySelector('.curse-bg--paused'))
      assert.ok((await states()).every((s) => s === 'paused'))
      await page.evaluate(() => window.dispatchEvent(new Event('focus')))
      await page.waitForFunction(() => !document.querySelector('.curse-bg--paused'))
      assert.ok((await states()).every((s) => s === 'running'))
    })
  })

  it('holds the background still when the system asks for reduced motion', async () => {
    await withLauncher(
      installedScenario(server.base),
      async ({ page }) => {
        await waitForPath(page, '/launch-game')
        const names = await page.locator('.curse-bg *').evaluateAll((els) => els.map((el) => getComputedStyle(el).animationName))
        assert.ok(names.every((n) => n === 'none'))
      },
      { reducedMotion: 'reduce' },
    )
  })

  it('mirrors the header on "darwin"', async () => {
    await withLauncher(installedScenario(server.base, { platform: 'darwin' }), async ({ page }) => {
      await waitForPath(page, '/launch-game')
      await page.locator('.window-header--mirrored').waitFor()
      const cog = await page.getByRole('button', { name: 'Settings', exact: true }).boundingBox()
      const close = await page.getByRole('button', { name: 'Close', exact: true }).boundingBox()
      assert.ok(close.x < cog.x, 'window buttons on the left, the cog on the right')
    })
  })
})

describe('idle timers', () => {
  it('turns no news slide while the window is minimised, and goes on when it is shown', async () => {
    const launcher = await openLauncher(browser, server.base, installedScenario(server.base))
    try {
      const { page } = launcher
      await page.clock.install()
      await page.reload()
      await waitForPath(page, '/launch-game')
      await page.locator('.news__slide').waitFor()
      const slide = () => page.locator('.news__title').textContent()
      // A minimised window is a hidden page.
      const setHidden = (hidden) =>
        page.evaluate((h) => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') })
          document.dispatchEvent(new Event('visibilitychange'))
        }, hidden)
      const first = await slide()
      await setHidden(true)
      await page.clock.fastForward(95_000)
      assert.equal(await slide(), first, 'no slide turns while hidden')
      await setHidden(false)
      await page.clock.fastForward(31_000)
      assert.notEqual(await slide(), first, 'the slides turn again once shown')
      assert.deepEqual(launcher.errors, [])
    } finally {
      await launcher.close()
    }
  })
})

describe('animated background', () => {
  // The scene alone, everything over it hidden: the news and buttons would differ on their own.
  // Opacity, not visibility, which a descendant can set back (the carousel's controls do).
  // Two animation frames let the hiding be painted before the shot.
  const sceneFrame = async (page) => {
    await page.evaluate(
      () =>
        new Promise((painted) => {
          for (const el of document.querySelectorAll('.launcher > :not(.curse-bg)')) el.style.opacity = '0'
          requestAnimationFrame(() => requestAnimationFrame(painted))
        }),
    )
    return page.locator('.curse-bg').screenshot()
  }
  const framesOverASecond = async (page) => {
    const first = await sceneFrame(page)
    await page.waitForTimeout(1000)
    return [first, await sceneFrame(page)]
  }

  for (const { name, scenario, options, moves } of [
    { name: 'moves', scenario: {}, moves: true },
    { name: 'holds still with the switch off', scenario: { animatedBackground: false }, moves: false },
    { name: 'holds still under reduced motion', scenario: {}, options: { reducedMotion: 'reduce' }, moves: false },
  ]) {
    it(name, async () => {
      await withLauncher(
        installedScenario(server.base, scenario),
        async ({ page }) => {
          await waitForPath(page, '/launch-game')
          // Every layer drawn before the first frame, so only motion can tell the frames apart.
          await page.locator('.curse-bg__portal').waitFor()
          await page.locator('.curse-bg img').evaluateAll((imgs) => Promise.all(imgs.map((img) => img.decode())))
          if (!moves) await page.waitForFunction(() => getComputedStyle(document.querySelector('.curse-bg__glow')).animationName === 'none')
          const [a, b] = await framesOverASecond(page)
          assert.equal(!a.equals(b), moves, moves ? 'two frames a second apart differ' : 'two frames a second apart are the same')
        },
        options,
      )
    })
  }

  it('settles after half a minute without input, and moves on at the next', async () => {
    const launcher = await openLauncher(browser, server.base, { ...installedScenario(server.base), loggedIn: false })
    try {
      const { page } = launcher
      await page.clock.install()
      await page.reload()
      await waitForPath(page, '/login')
      const settled = () => page.evaluate(() => Boolean(document.querySelector('.curse-bg--settled')))
      const playing = () => page.locator('.curse-bg__portal').evaluate((el) => getComputedStyle(el).animationPlayState)

      await page.clock.fastForward(20_000)
      await page.mouse.move(300, 300)
      // Twenty seconds after that movement: still within its half minute.
      await page.clock.fastForward(20_000)
      assert.equal(await settled(), false, 'input puts the settling off')
      await page.clock.fastForward(11_000)
      assert.equal(await settled(), true)
      assert.equal(await playing(), 'paused')
      await screenshot(page, '21-login-background-settled')

      await page.keyboard.press('Shift')
      assert.equal(await settled(), false, 'a key moves the scene on')
      assert.equal(await playing(), 'running')
      await page.clock.fastForward(31_000)
      assert.equal(await settled(), true, 'and it settles again')
      assert.deepEqual(launcher.errors, [])
    } finally {
      await launcher.close()
    }
  })
})
