// Each page asks for all its modules at once with modulepreload hints; a module added to the
// imports without a hint (or a hint left behind by a removed one) would slip through every
// behaviour test and only cost start-up time. The hints must be exactly the entry script and
// everything it imports, directly or not.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { repoRoot } from './harness.mjs';

const pages = path.join(repoRoot, 'src');

function read(file) {
  return readFileSync(path.join(pages, file), 'utf8');
}

// The static imports and re-exports of one module, as paths below src/.
function importsOf(file) {
  const source = read(file);
  const specifiers = [
    ...source.matchAll(/^\s*(?:import|export)\s[^;]*?\sfrom\s+'([^']+)'/gms),
    ...source.matchAll(/^\s*import\s+'([^']+)'/gm),
  ].map((match) => match[1]);
  return specifiers.map((specifier) =>
    path.posix.normalize(path.posix.join(path.posix.dirname(file), specifier)),
  );
}

function moduleClosure(entry) {
  const seen = new Set();
  const visit = (file) => {
    if (!seen.has(file)) {
      seen.add(file);
      importsOf(file).forEach(visit);
    }
  };
  visit(entry);
  return [...seen].sort();
}

function attributes(tag) {
  return Object.fromEntries(
    [...tag.matchAll(/([a-z-]+)="([^"]*)"/g)].map((match) => [match[1], match[2]]),
  );
}

function moduleScripts(html) {
  return [...html.matchAll(/<script\b[^>]*>/g)]
    .map((match) => attributes(match[0]))
    .filter((script) => script.type === 'module')
    .map((script) => script.src);
}

function preloads(html) {
  return [...html.matchAll(/<link\b[^>]*>/g)]
    .map((match) => attributes(match[0]))
    .filter((link) => link.rel === 'modulepreload')
    .map((link) => link.href);
}

describe('module preload hints', () => {
  for (const page of ['index.html', 'quick.html', 'sticky.html']) {
    it(`${page} preloads exactly its module graph`, () => {
      const html = read(page);
      const entries = moduleScripts(html);
      assert.equal(entries.length, 1, `${page} has one module script`);
      const hints = preloads(html);
      assert.equal(new Set(hints).size, hints.length, `${page} names a module twice`);
      assert.deepEqual([...hints].sort(), moduleClosure(entries[0]));
    });
  }
});
