// The reference CRDT (yjs) as a test replica. One JSON request per line on stdin, one JSON
// answer per line on stdout. Byte strings travel as hex. Positions are code points.
// Usage: node yjs_driver.js REPO_ROOT
'use strict'
const path = require('path')
const readline = require('readline')
const Y = require(path.join(process.argv[2] || path.join(__dirname, '..', '..'), 'node_modules', 'yjs'))

const docs = new Map()
const hex = (bytes) => Buffer.from(bytes).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

// UTF-16 offset of a code-point position in a string.
const unitsOf = (s, cp) => {
  let unit = 0
  for (let i = 0; i < cp; i++) {
    const c = s.charCodeAt(unit)
    unit += c >= 0xd800 && c <= 0xdbff ? 2 : 1
  }
  return unit
}

// Runs fn in a transaction and returns the update it produced (empty when nothing changed).
const capture = (doc, fn) => {
  let update = null
  const listener = (u) => { update = u }
  doc.on('update', listener)
  doc.transact(fn)
  doc.off('update', listener)
  return update ? hex(update) : ''
}

const handlers = {
  new: (r) => {
    const doc = new Y.Doc()
    if (r.client !== undefined) doc.clientID = r.client
    docs.set(r.doc, doc)
    return {}
  },
  apply: (r) => { Y.applyUpdate(docs.get(r.doc), unhex(r.update)); return {} },
  insert: (r) => {
    const doc = docs.get(r.doc)
    const text = doc.getText('text')
    return { update: capture(doc, () => text.insert(unitsOf(text.toString(), r.pos), r.text)) }
  },
  delete: (r) => {
    const doc = docs.get(r.doc)
    const text = doc.getText('text')
    const s = text.toString()
    const from = unitsOf(s, r.pos)
    const to = unitsOf(s, r.pos + r.len)
    return { update: capture(doc, () => text.delete(from, to - from)) }
  },
  text: (r) => ({ text: docs.get(r.doc).getText('text').toString() }),
  state: (r) => ({ update: hex(Y.encodeStateAsUpdate(docs.get(r.doc))) }),
  sv: (r) => ({ sv: hex(Y.encodeStateVector(docs.get(r.doc))) }),
  diff: (r) => ({ update: hex(Y.encodeStateAsUpdate(docs.get(r.doc), unhex(r.sv))) }),
  // Runs test-provided code with the document: `(Y, doc, text) => value`.
  run: (r) => {
    const doc = docs.get(r.doc)
    const fn = new Function('Y', 'doc', 'text', r.code)
    return { value: fn(Y, doc, doc.getText('text')) }
  }
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  let answer
  try {
    const request = JSON.parse(line)
    answer = handlers[request.op](request)
    answer.ok = true
  } catch (e) {
    answer = { ok: false, error: String(e && e.stack ? e.stack : e) }
  }
  process.stdout.write(JSON.stringify(answer) + '\n')
})
