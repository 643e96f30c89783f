// Serves the built interface on 127.0.0.1, opens it in Debian's headless Chromium with
// the fake back end injected, and keeps screenshots of the views as test artefacts.
import { mkdirSync, readFileSync, existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
export const FRONTEND = resolve(here, '../..')
export const DIST = process.env.PAGE_TEST_DIST ?? join(FRONTEND, 'dist')
export const SCREENSHOTS = process.env.PAGE_SCREENSHOT_DIR ?? join(FRONTEND, 'test-results', 'pages')
export const EULA_TEXT = readFileSync(resolve(FRONTEND, '../legal/eula.txt'), 'utf8')
const FAKE_BACKEND = readFileSync(join(here, 'fakeBackend.js'), 'utf8')
// The policy the launcher's shell sends with every embedded file, read from the same file.
export const CONTENT_SECURITY_POLICY = readFileSync(join(FRONTEND, 'content-security-policy.txt'), 'utf8').trim()

export const WINDOW = { width: 1026, height: 640 }

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

// Pictures for the news articles, drawn here so the tests need nothing from outside.
function newsPicture(hue) {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 960 320" width="960" height="320">
  <defs><linearGradient id="s" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="hsl(${hue},45%,22%)"/><stop offset="1" stop-color="hsl(${hue + 40},55%,38%)"/>
  </linearGradient></defs>
  <rect width="960" height="320" fill="url(#s)"/>
  <circle cx="720" cy="150" r="110" fill="hsl(${hue + 20},70%,60%)" fill-opacity="0.35"/>
  <path d="M0 260L160 200 300 240 460 180 620 230 780 170 960 220V320H0z" fill="hsl(${hue},40%,12%)"/>
</svg>`
}

/**
 * Serves `dist` like the shell's asset server: unknown paths get the page, so history routes
 * load, and every answer carries the launcher's Content-Security-Policy.
 */
export async function startServer(root = DIST) {
  if (!existsSync(join(root, 'index.html'))) throw new Error(`no built interface in ${root}: run the build first`)
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    const picture = /^\/test-media\/news-(\d+)\.svg$/.exec(path)
    res.setHeader('content-security-policy', CONTENT_SECURITY_POLICY)
    if (picture) {
      res.writeHead(200, { 'content-type': TYPES['.svg'] })
      return res.end(newsPicture(Number(picture[1]) * 70))
    }
    const file = normalize(join(root, path))
    const inside = file.startsWith(root) && existsSync(file) && extname(file)
    const target = inside ? file : join(root, 'index.html')
    res.writeHead(200, { 'content-type': TYPES[extname(target)] ?? 'application/octet-stream' })
    res.end(readFileSync(target))
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const base = `http://127.0.0.1:${server.address().port}`
  return { base, close: () => new Promise((ok) => server.close(ok)) }
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile directory of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

/**
 * Opens the launcher page in a fresh context with the fake back end configured by
 * `scenario`. Requests that would leave 127.0.0.1 are refused and collected in
 * `outside`, so a test can assert the page never reached the network.
 */
export async function openLauncher(browser, base, scenario = {}, { reducedMotion = 'no-preference', path = '/' } = {}) {
  const context = await browser.newContext({ viewport: WINDOW, reducedMotion })
  const outside = []
  await context.route(
    (url) => url.hostname !== '127.0.0.1',
    (route) => {
      outside.push(route.request().url())
      return route.abort()
    },
  )
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (err) => errors.push(err.message))
  // Whatever the policy refuses is kept, so a test sees the page needs nothing it forbids.
  await page.addInitScript(() => {
    window.__policyViolations = []
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__policyViolations.push(`${e.effectiveDirective} ${e.blockedURI}`),
    )
  })
  await page.addInitScript(`${FAKE_BACKEND}\ninstallFakeBackend(${JSON.stringify(scenario)});`)
  await page.goto(base + path)
  const fake = (fn, arg) => page.evaluate(fn, arg)
  const violations = () => page.evaluate(() => window.__policyViolations)
  return { context, page, outside, errors, fake, violations, close: () => context.close() }
}

/** Waits until the router has settled on the route name shown by the page's URL. */
export async function waitForPath(page, path) {
  await page.waitForURL((url) => url.pathname === path, { timeout: 5000 })
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true })
  // Let transitions and web fonts settle so the picture shows the resting state.
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(450)
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) })
}

export const profiles = [
  { username: 'Ravenna', uuid: 'u-1', entitlements: [] },
  { username: 'Tobin', uuid: 'u-2', entitlements: ['patchline.experimental'] },
]

export function news(base) {
  return [
    {
      title: 'The Hollow Tide rises',
      description: 'Update 1.3 floods the western marshes with new creatures, a rebuilt lighthouse and a week of tide-bound events.',
      date: 'January 21, 2026',
      image_url: `${base}/test-media/news-1.svg`,
      dest_url: 'https://orlith.norvane.com/news/hollow-tide',
    },
    {
      title: 'Patch notes 1.2.4',
      description: 'Faster world loading, fixes for disappearing lanterns and a quieter night-time ambience.',
      image_url: `${base}/test-media/news-3.svg`,
    },
    {
      title: 'Community build contest',
      description: 'Show us your best portal gate before February 15.',
      date: 'January 9, 2026',
      dest_url: 'https://orlith.norvane.com/contest',
    },
  ]
}

export const installs = [
  { channel: 'release', package: 'game', version: '2026.1.3', installDir: '/home/p/.local/share/orlith/install/release/package/game/latest', canValidateFiles: true },
  { channel: 'release', package: 'lkg', version: '2026.1.2', installDir: '/home/p/.local/share/orlith/install/release/package/game/lkg', canValidateFiles: false },
  { channel: 'pre-release', package: 'game', version: '2026.2.0-pre.4', installDir: '/home/p/.local/share/orlith/install/pre-release/package/game/latest', canValidateFiles: true },
]

/** A signed-in player with the game installed and the news loaded. */
export function installedScenario(base, extra = {}) {
  return {
    profiles,
    profile: 'u-1',
    gameVersion: '2026.1.3',
    lkg: '2026.1.2',
    news: news(base),
    installs,
    sizes: {
      [installs[0].installDir]: 3_454_003_200,
      [installs[1].installDir]: 3_398_012_416,
      [installs[2].installDir]: 3_611_200_512,
    },
    eula: EULA_TEXT,
    ...extra,
  }
}
