// Differential check of our CRDT against the reference (the npm `yjs` package): every update in
// the given corpus folders is applied by both, to an empty document and to one holding a starting
// text; wherever yjs accepts the update, the two texts must be equal.
// Usage: node ycrdt_differential.js REPO_ROOT YCRDT_TEXTS_PROGRAM CORPUS_DIR...
'use strict'
const fs = require('fs')
const path = require('path')
const { spawnSync } = require('child_process')

const [root, program, ...dirs] = process.argv.slice(2)
const Y = require(path.join(root, 'node_modules', 'yjs'))

const files = []
for (const dir of dirs) {
  if (!fs.existsSync(dir)) continue
  for (const name of fs.readdirSync(dir).sort()) {
    const file = path.join(dir, name)
    if (fs.statSync(file).isFile()) files.push(file)
  }
}

// Our texts, from one run of the program over all files.
const ours = spawnSync(program, [], { input: files.join('\n') + '\n', maxBuffer: 1 << 30 })
if (ours.status !== 0) {
  console.error(`${program} failed: ${ours.stderr}`)
  process.exit(1)
}
const lines = ours.stdout.toString().split('\n')
const base = Buffer.from(lines[0].split(' ')[1], 'hex')
const unhex = (h) => (h === '-' ? '' : Buffer.from(h, 'hex').toString('utf8'))

// The reference's text after the update, or null when it refuses the update.
const reference = (start, update) => {
  const doc = new Y.Doc()
  if (start) Y.applyUpdate(doc, start)
  try {
    Y.applyUpdate(doc, update)
  } catch (e) {
    return null
  }
  // Lone surrogates read as U+FFFD, as UTF-8 holds them.
  return Buffer.from(doc.getText('text').toString(), 'utf8').toString('utf8')
}

// A known difference: a struct of a client the starting document holds, cut after the clocks it
// holds, whose remainder names a map entry. Yjs links the remainder into the list of its left
// neighbour's type as that entry and deletes the neighbour as the entry's old value; ours keeps
// the remainder in its first part's type (see ycrdt/README.md). Texts that differ so are counted
// apart.
const baseState = Y.decodeStateVector(Y.encodeStateVectorFromUpdate(base))
const cutsIntoMapEntry = (start, update) => {
  if (!start) return false
  let structs
  try {
    structs = Y.decodeUpdate(update).structs
  } catch (e) {
    return false
  }
  return structs.some((s) => {
    const held = baseState.get(s.id.client) || 0
    return s.parentSub != null && s.id.clock < held && held < s.id.clock + s.length
  })
}

let accepted = 0
let known = 0
const mismatches = []
files.forEach((file, i) => {
  const [okEmpty, hexEmpty, okBase, hexBase] = lines[i + 1].split(' ')
  const update = new Uint8Array(fs.readFileSync(file))
  const cases = [
    ['empty document', null, okEmpty, hexEmpty],
    ['document with text', base, okBase, hexBase]
  ]
  for (const [name, start, ok, ourHex] of cases) {
    const expected = reference(start, update)
    if (expected === null) continue
    accepted++
    const got = unhex(ourHex)
    if (got !== expected && cutsIntoMapEntry(start, update)) {
      known++
    } else if (got !== expected) {
      mismatches.push(`${file} (${name}, ours ${ok === '1' ? 'applied' : 'refused'}): ` +
        `yjs ${JSON.stringify(expected)}, ours ${JSON.stringify(got)}`)
    }
  }
})

console.log(`differential ycrdt_update: ${files.length} updates, ${accepted} applications ` +
  `accepted by yjs, ${known} known differences, ${mismatches.length} with different ` +
  'texts')
for (const m of mismatches.slice(0, 20)) console.log(`  ${m}`)
process.exit(mismatches.length === 0 ? 0 : 1)
