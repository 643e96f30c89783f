import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { renderMarkup } from '../src/markup.js'

const link = (href, text) => `<a class="markup-link" role="link" tabindex="0" data-href="${href}">${text}</a>`

describe('EULA markup', () => {
  it.each([
    ['strong with asterisks', 'a **bold** word', '<p>a <strong>bold</strong> word</p>'],
    ['strong with underscores', '__bold__ start', '<p><strong>bold</strong> start</p>'],
    ['emphasis with asterisks', 'an *emphasised* word', '<p>an <em>emphasised</em> word</p>'],
    ['emphasis with underscores', 'an _emphasised_ word', '<p>an <em>emphasised</em> word</p>'],
    ['underscores inside a word', 'set snake_case_name and _this_', '<p>set snake_case_name and <em>this</em></p>'],
    ['double underscores inside a word', 'keep a__b__c', '<p>keep a__b__c</p>'],
    ['code is not formatted further', 'run `a_b_ *c*` now', '<p>run <code>a_b_ *c*</code> now</p>'],
    ['a link', 'see [the site](https://orlith.example/a_b?x=1&y=2)', `<p>see ${link('https://orlith.example/a_b?x=1&amp;y=2', 'the site')}</p>`],
    ['a link with emphasis in its text', '[**terms**](https://x.example)', `<p>${link('https://x.example', '<strong>terms</strong>')}</p>`],
    ['a script address stays text', '[click](javascript:alert(1))', '<p>[click](javascript:alert(1))</p>'],
    ['a bare e-mail address', 'write to legal_team@orlith.example.', `<p>write to ${link('mailto:legal_team@orlith.example', 'legal_team@orlith.example')}.</p>`],
    ['an e-mail address in angle brackets', 'mail <help@orlith.example>', `<p>mail ${link('mailto:help@orlith.example', 'help@orlith.example')}</p>`],
  ])('%s', (_, text, html) => {
    expect(renderMarkup(text)).toBe(html)
  })

  it('escapes everything the text holds before applying markup', () => {
    const html = renderMarkup(
      [
        '# <img src=x onerror="alert(1)">',
        'a <script>alert("x")</script> & \'quoted\'',
        '- <b>item</b>',
        '> <i>quote</i>',
        '```',
        '<div id="raw">',
        '```',
        '[x](https://e.example/"><script>)',
        'nul \u0000 0\u0000 marker',
      ].join('\n'),
    )
    // The only tags left are the renderer's own.
    const tags = [...html.matchAll(/<\/?([a-z0-9]+)/g)].map((m) => m[1])
    expect(new Set(tags)).toEqual(new Set(['h1', 'p', 'ul', 'li', 'blockquote', 'pre', 'code', 'a']))
    expect(html).toContain('&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;quoted&#39;')
    expect(html).toContain('<pre><code>&lt;div id=&quot;raw&quot;&gt;</code></pre>')
    expect(html).toContain('data-href="https://e.example/&quot;&gt;&lt;script&gt;"')
    expect(html).not.toContain('\u0000')
  })

  it('builds the block structure line by line', () => {
    const text = [
      '# Title',
      '###### Small',
      '####### not a heading',
      'Version 1',
      '- one',
      '* two',
      '1. first',
      '  2. second',
      '+ back',
      '',
      '+ new list',
      '---',
      '> quoted _a_',
      '> more',
      'after',
      '```',
      '# kept **as is**',
      '',
      '```',
      '***',
      '- open at the end',
    ].join('\n')
    expect(renderMarkup(text).split('\n')).toEqual([
      '<h1>Title</h1>',
      '<h6>Small</h6>',
      '<p>####### not a heading</p>',
      '<p>Version 1</p>',
      '<ul>',
      '<li>one</li>',
      '<li>two</li>',
      '</ul>',
      '<ol>',
      '<li>first</li>',
      '<li>second</li>',
      '</ol>',
      '<ul>',
      '<li>back</li>',
      '</ul>',
      '<ul>',
      '<li>new list</li>',
      '</ul>',
      '<hr>',
      '<blockquote>quoted <em>a</em><br>more</blockquote>',
      '<p>after</p>',
      '<pre><code># kept **as is**',
      '</code></pre>',
      '<hr>',
      '<ul>',
      '<li>open at the end</li>',
      '</ul>',
    ])
  })

  it('closes a code block and a quote left open at the end', () => {
    expect(renderMarkup('```\n<x>')).toBe('<pre><code>&lt;x&gt;</code></pre>')
    expect(renderMarkup('> a\n> b')).toBe('<blockquote>a<br>b</blockquote>')
  })

  it('renders the shipped agreement with its title, version line and effective date', () => {
    const text = readFileSync(resolve(process.cwd(), '../legal/eula.txt'), 'utf8')
    const html = renderMarkup(text)
    const lines = html.split('\n')
    expect(lines[0]).toMatch(/^<h1>.*End User License Agreement<\/h1>$/)
    expect(lines[1]).toMatch(/^<p>.*Version \d/)
    expect(lines[2]).toMatch(/^<p>.*Effective date.*January 14, 2026/)
    // No markup characters may survive into the rendered text.
    const visible = html.replace(/<[^>]+>/g, '')
    expect(visible).not.toMatch(/\*\*|(^|\s)#{1,6} |`/m)
  })
})
