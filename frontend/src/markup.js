// Renders the EULA's light markup to HTML. Every piece of the text is escaped before
// any markup is applied, so the only tags in the output are the ones made here; the
// result is safe for v-html. Links carry their address in `data-href` and are opened
// in the system browser by the view, never followed inside the window.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c])
}

// Addresses a link may open; anything else stays plain text.
const OPENABLE = /^(https?:\/\/|mailto:)/i
const EMAIL = '[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}'
// Emphasis underscores count only at word boundaries, so snake_case_names stay as written.
const WORD = '\\p{L}\\p{N}_'

// Finished fragments are parked behind markers made of a character that cannot remain
// in the text (NUL is replaced on input), so later rules never see their insides.
const MARK = '\u0000'

function link(href, innerHtml) {
  return `<a class="markup-link" role="link" tabindex="0" data-href="${href}">${innerHtml}</a>`
}

/** Inline rules over one already escaped line. */
function inline(escaped) {
  const parked = []
  const park = (html) => `${MARK}${parked.push(html) - 1}${MARK}`

  let s = escaped.replace(/`([^`]+)`/g, (_, code) => park(`<code>${code}</code>`))
  s = s.replace(/\[([^\]]+)\]\(([^()\s]+)\)/g, (whole, text, href) =>
    // Unescaping the entity is only for the scheme test; the attribute keeps the escaped form.
    OPENABLE.test(href.replace(/&amp;/g, '&')) ? park(link(href, emphasis(text))) : whole,
  )
  s = s.replace(new RegExp(`&lt;(${EMAIL})&gt;`, 'g'), (_, mail) => park(link(`mailto:${mail}`, mail)))
  s = s.replace(new RegExp(EMAIL, 'g'), (mail) => park(link(`mailto:${mail}`, mail)))
  s = emphasis(s)
  // Parked fragments may themselves hold markers (a link whose text had code in it).
  const restore = (t) => t.replace(new RegExp(`${MARK}(\\d+)${MARK}`, 'g'), (_, i) => restore(parked[Number(i)]))
  return restore(s)
}

function emphasis(s) {
  return s
    .replace(/\*\*(?=\S)(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(new RegExp(`(^|[^${WORD}])__(?=\\S)(.+?)__(?![${WORD}])`, 'gu'), '$1<strong>$2</strong>')
    .replace(/\*(?=[^\s*])([^*]+?)\*/g, '<em>$1</em>')
    .replace(new RegExp(`(^|[^${WORD}])_(?=[^\\s_])([^_]+?)_(?![${WORD}])`, 'gu'), '$1<em>$2</em>')
}

/** The EULA text as HTML. */
export function renderMarkup(text) {
  const out = []
  let list = null // 'ul' | 'ol'
  let code = null // lines of an open code block
  let quote = null // lines of an open block quote

  const closeList = () => {
    if (list) out.push(`</${list}>`)
    list = null
  }
  const closeQuote = () => {
    if (quote) out.push(`<blockquote>${quote.join('<br>')}</blockquote>`)
    quote = null
  }

  const lines = String(text ?? '')
    .replace(/\u0000/g, '\uFFFD')
    .split(/\r?\n/)
  for (const line of lines) {
    if (line.startsWith('```')) {
      if (code) {
        out.push(`<pre><code>${code.join('\n')}</code></pre>`)
        code = null
      } else {
        closeQuote()
        closeList()
        code = []
      }
      continue
    }
    if (code) {
      code.push(escapeHtml(line))
      continue
    }
    if (line.startsWith('> ')) {
      closeList()
      ;(quote ??= []).push(inline(escapeHtml(line.slice(2))))
      continue
    }
    closeQuote()

    if (line.trim() === '') {
      closeList()
      continue
    }
    const heading = /^(#{1,6}) (.*)$/.exec(line)
    if (heading) {
      closeList()
      const level = heading[1].length
      out.push(`<h${level}>${inline(escapeHtml(heading[2].trim()))}</h${level}>`)
      continue
    }
    if (/^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/.test(line)) {
      closeList()
      out.push('<hr>')
      continue
    }
    const item = /^\s*(?:([-*+])|(\d+)\.) (.*)$/.exec(line)
    if (item) {
      const kind = item[1] ? 'ul' : 'ol'
      if (list !== kind) {
        closeList()
        out.push(`<${kind}>`)
        list = kind
      }
      out.push(`<li>${inline(escapeHtml(item[3]))}</li>`)
      continue
    }
    closeList()
    out.push(`<p>${inline(escapeHtml(line))}</p>`)
  }
  if (code) out.push(`<pre><code>${code.join('\n')}</code></pre>`)
  closeQuote()
  closeList()
  return out.join('\n')
}
