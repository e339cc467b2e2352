// Replays a sequential editing trace through the reference CRDT (yjs), one transaction per
// trace transaction, then encodes the whole state and decodes it into a fresh document.
// Prints one JSON line like velmora-bench-textdoc; times are the best of three runs.
// Usage: node bench/textdoc_yjs.js TRACE.json.gz
'use strict'
const fs = require('fs')
const path = require('path')
const zlib = require('zlib')
const Y = require(path.join(__dirname, '..', 'node_modules', 'yjs'))

const file = process.argv[2] || path.join(__dirname, '..', '..', 'shared', 'testdata', 'editing-traces', 'automerge-paper.json.gz')
const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(file)).toString('utf8'))

// Trace positions count code points; yjs counts UTF-16 units. Convert before timing.
const txns = []
let text = trace.startContent || ''
let cp = 0; let unit = 0 // a cursor: code point cp starts at UTF-16 offset unit
const isLow = (i) => { const c = text.charCodeAt(i); return c >= 0xdc00 && c <= 0xdfff }
const toUnits = (target) => {
  while (cp < target) { unit += isLow(unit + 1) ? 2 : 1; cp++ }
  while (cp > target) { unit -= isLow(unit - 1) ? 2 : 1; cp-- }
  return unit
}
for (const txn of trace.txns) {
  const patches = []
  for (const [pos, del, ins] of txn.patches) {
    const from = toUnits(pos)
    const to = toUnits(pos + del)
    toUnits(pos)
    text = text.slice(0, from) + ins + text.slice(to)
    patches.push([from, to - from, ins])
  }
  txns.push(patches)
}
if (text !== trace.endContent) throw new Error('trace does not reach its end content')
text = null

let replay = Infinity; let encode = Infinity; let decode = Infinity
let updateBytes = 0; let ok = true
for (let run = 0; run < 3; run++) {
  let start = performance.now()
  const doc = new Y.Doc()
  const text = doc.getText('text')
  if (trace.startContent) text.insert(0, trace.startContent)
  for (const patches of txns) {
    doc.transact(() => {
      for (const [pos, del, ins] of patches) {
        if (del > 0) text.delete(pos, del)
        if (ins.length > 0) text.insert(pos, ins)
      }
    })
  }
  replay = Math.min(replay, performance.now() - start)
  ok = ok && text.toString() === trace.endContent

  start = performance.now()
  const update = Y.encodeStateAsUpdate(doc)
  encode = Math.min(encode, performance.now() - start)
  updateBytes = update.length

  start = performance.now()
  const copy = new Y.Doc()
  Y.applyUpdate(copy, update)
  decode = Math.min(decode, performance.now() - start)
  ok = ok && copy.getText('text').toString() === trace.endContent
}
console.log(JSON.stringify({
  impl: 'yjs',
  replay_ms: +replay.toFixed(1),
  encode_ms: +encode.toFixed(2),
  decode_ms: +decode.toFixed(2),
  update_bytes: updateBytes,
  peak_rss_kb: process.resourceUsage().maxRSS,
  ok
}))
