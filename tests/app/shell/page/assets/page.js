// Drives the shell from the page and reports what it saw through the Report command.
const { App } = window.app
const rt = window.runtime

const report = (key, value) => App.Report(key, value === undefined ? '<undefined>' : value)
const settle = (p) =>
  p.then(
    (value) => ({ ok: value === undefined ? '<undefined>' : value }),
    (err) => ({ err: typeof err === 'string' ? err : `not a string: ${String(err)}` }),
  )

async function firstLoad() {
  await report('commands', Object.keys(App).sort())
  await report('bound', await settle(rt.BoundCommands()))
  await report('echo', await settle(App.Echo('text', 42)))
  await report('fail', await settle(App.Fail()))
  await report('void', await settle(App.Nothing()))
  await report('optionalNull', await settle(App.Optional(null)))
  await report('optionalValue', await settle(App.Optional('given')))
  await report('arity', await settle(App.Echo('only one')))
  await report('badType', await settle(App.Echo(1, 2)))

  // Slow waits for Release: both must be in flight at once.
  const slow = settle(App.Slow())
  await App.Release()
  await report('slow', await slow)

  const seen = []
  const offSecond = rt.EventsOn('ping', (n, text) => {
    seen.push(`second:${n}:${text}`)
    offSecond()
  })
  rt.EventsOn('ping', (n, text) => seen.push(`first:${n}:${text}`))
  const done = new Promise((resolve) => rt.EventsOn('pings-done', resolve))
  await App.EmitPings(3)
  await done
  await report('events', seen)

  await report('environment', await settle(rt.Environment()))
  await report('clipboard', await settle(rt.ClipboardSetText('copied text')))
  rt.LogInfo('page says hello')
  rt.LogError('page reports a failure')
  rt.BrowserOpenURL('file:///etc/passwd')
  rt.BrowserOpenURL("https://example.com/a b;$(touch pwned)'")
  rt.BrowserOpenURL('https://example.com/caf\u00e9?q=(1)')

  // The shell's policy refuses a script written into the page.
  const violation = new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true })
    setTimeout(() => resolve('none seen'), 3000)
  })
  const inline = document.createElement('script')
  inline.textContent = 'window.inlineScriptRan = true'
  document.head.appendChild(inline)
  await report('inlineScript', { ran: window.inlineScriptRan === true, violation: await violation })

  const route = await fetch('/some/history/route')
  await report('fallback', { status: route.status, index: (await route.text()).includes('shell-test-index') })
  const missing = await fetch('/assets/missing-chunk.js')
  await report('missingAsset', missing.status)

  sessionStorage.setItem('loaded', '1')
  await report('firstDone', true)
  location.href = '/deep/route?x=1'
}

async function secondLoad() {
  await report('secondPath', location.pathname)
  rt.Quit()
}

if (sessionStorage.getItem('loaded')) secondLoad()
else firstLoad().catch((err) => report('pageError', String(err && err.stack ? err.stack : err)))
