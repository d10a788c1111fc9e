#!/usr/bin/env node
// Validates SBOMs offline: CycloneDX JSON documents against the CycloneDX
// library's own strict schema for their spec version, and every licence
// expression in them (and in SPDX documents) with an SPDX expression parser.
//   node scripts/sbom-check/validate.cjs FILE...
// A file ending .cdx.json is CycloneDX, .spdx.json SPDX. Exit 0: all valid;
// 1: a document failed (each fault printed); 2: usage.
'use strict'
const fs = require('fs')
const CDX = require('@cyclonedx/cyclonedx-library')
const parseExpression = require('spdx-expression-parse')

const usage = 'usage: validate.cjs FILE... (see the comment at its top)'
const files = process.argv.slice(2)
if (files.length === 0) { console.error(usage); process.exit(2) }
if (files[0] === '--help') { console.log(usage); process.exit(0) }

// NOASSERTION and NONE stand for no expression in SPDX documents.
function expressionFault (expression) {
  if (expression === 'NOASSERTION' || expression === 'NONE') return null
  try { parseExpression(expression); return null } catch (e) { return `not an SPDX licence expression: ${JSON.stringify(expression)} (${e.message})` }
}

function licencesOf (value, found) { // every licence expression or id anywhere in a document
  if (Array.isArray(value)) { value.forEach(v => licencesOf(v, found)); return found }
  if (value === null || typeof value !== 'object') return found
  for (const [key, v] of Object.entries(value)) {
    if (typeof v === 'string' && ['expression', 'licenseConcluded', 'licenseDeclared', 'licenseInfoInFile'].includes(key)) found.push(v)
    else if (key === 'license' && v && typeof v.id === 'string') found.push(v.id)
    else licencesOf(v, found)
  }
  return found
}

async function check (file) {
  const faults = []
  let doc
  try { doc = JSON.parse(fs.readFileSync(file, 'utf8')) } catch (e) { return [`not JSON: ${e.message}`] }
  if (file.endsWith('.cdx.json')) {
    const version = doc.specVersion
    if (!CDX.Spec.SpecVersionDict[version]) return [`unknown CycloneDX spec version ${JSON.stringify(version)}`]
    const errors = await new CDX.Validation.JsonStrictValidator(version).validate(JSON.stringify(doc))
    if (errors) faults.push(`fails the CycloneDX ${version} schema: ${JSON.stringify(errors)}`)
  } else if (!file.endsWith('.spdx.json')) {
    return ['neither .cdx.json nor .spdx.json']
  }
  for (const expression of licencesOf(doc, [])) {
    const fault = expressionFault(expression)
    if (fault) faults.push(fault)
  }
  return faults
}

(async () => {
  let bad = 0
  for (const file of files) {
    const faults = await check(file)
    for (const fault of faults) console.log(`${file}: ${fault}`)
    if (faults.length) bad = 1
    else console.log(`${file}: valid`)
  }
  process.exit(bad)
})().catch(e => { console.error(e); process.exit(1) })
