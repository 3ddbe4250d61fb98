// The pages' module graph. Each page asks for all its modules at once with modulepreload hints;
// a module added to the imports without a hint (or a hint left behind by a removed one) would
// slip through every behaviour test and only cost start-up time. The hints must be exactly the
// entry script and everything it imports, directly or not.
//
// The graph also keeps its shape: no module imports itself through others, and each imports
// only from its own layer or below (the layers are named here, so a new module must take its
// place). Views draw what the models announce and never import one another.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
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

// The layers, bottom up. A module may import from the layers its own layer lists.
const LAYERS = {
  // Below everything: the backend channel, language, theme, the announcement bus and the rules
  // and helpers that draw nothing.
  base: [
    'api_text.js',
    'bridge.js',
    'bus.js',
    'errors.js',
    'helpers.js',
    'i18n.js',
    'item_rules.js',
    'locales/en.js',
    'locales/messages_en.js',
    'locales/zh.js',
    'notices.js',
    'theme.js',
  ],
  // What the main page knows and does, without drawing.
  model: ['item_actions.js', 'items.js', 'preferences.js', 'store.js', 'vault.js'],
  // The DOM helpers every view shares.
  dom: ['dom.js', 'icons.js', 'sheets.js'],
  // The pages' entry scripts, which wire the rest.
  page: ['main.js', 'quick.js', 'sticky.js'],
};
const MAY_IMPORT = {
  base: ['base'],
  model: ['base', 'model'],
  dom: ['base', 'dom'],
  view: ['base', 'model', 'dom'],
  page: ['base', 'model', 'dom', 'view'],
};

// The main page's views, each with the modules that are part of it.
const VIEWS = {
  'ai_menu.js': [],
  'detail.js': ['api_editor.js', 'detail_bodies.js'],
  'halo.js': [],
  'list.js': [],
  'lock.js': [],
  'passphrase.js': [],
  'recycle.js': [],
  'settings.js': ['settings_ai.js', 'settings_parts.js'],
  'shortcuts.js': [],
  'topbar.js': [],
};

// Plain scripts that run before the modules; they import nothing.
const CLASSIC_SCRIPTS = ['theme-boot.js', 'early-requests.js'];

function scriptsBelow(folder) {
  return readdirSync(path.join(pages, folder), { withFileTypes: true }).flatMap((entry) => {
    const file = path.posix.join(folder, entry.name);
    if (entry.isDirectory()) {
      return scriptsBelow(file);
    }
    return file.endsWith('.js') ? [file] : [];
  });
}

// file -> {layer, view}
function placeOf(file) {
  for (const [layer, files] of Object.entries(LAYERS)) {
    if (files.includes(file)) {
      return { layer, view: null };
    }
  }
  for (const [view, parts] of Object.entries(VIEWS)) {
    if (file === view || parts.includes(file)) {
      return { layer: 'view', view };
    }
  }
  return null;
}

// The first import circle found, as the path that closes it, or null.
function findCircle(files) {
  const state = new Map(); // file -> 'open' while on the path, 'done' after
  const trail = [];
  const visit = (file) => {
    if (state.get(file) === 'done') {
      return null;
    }
    if (state.get(file) === 'open') {
      return [...trail.slice(trail.indexOf(file)), file];
    }
    state.set(file, 'open');
    trail.push(file);
    for (const next of importsOf(file)) {
      const circle = visit(next);
      if (circle) {
        return circle;
      }
    }
    trail.pop();
    state.set(file, 'done');
    return null;
  };
  for (const file of files) {
    const circle = visit(file);
    if (circle) {
      return circle;
    }
  }
  return null;
}

describe('module graph', () => {
  const modules = scriptsBelow('.').filter((file) => !CLASSIC_SCRIPTS.includes(file));

  it('names the place of every module', () => {
    assert.deepEqual(
      modules.filter((file) => placeOf(file) === null),
      [],
      'a module of src/ without a layer or view in this test',
    );
    for (const file of CLASSIC_SCRIPTS) {
      assert.deepEqual(importsOf(file), [], file);
    }
  });

  it('has no import circle', () => {
    const circle = findCircle(modules);
    assert.equal(circle, null, `import circle: ${circle?.join(' -> ')}`);
  });

  it('imports only from the same layer or below, and no view from another', () => {
    const wrong = [];
    for (const file of modules) {
      const from = placeOf(file);
      for (const target of importsOf(file)) {
        const to = placeOf(target);
        const sameView = from.layer === 'view' && to?.view === from.view;
        if (!to || !(sameView || MAY_IMPORT[from.layer].includes(to.layer))) {
          const where = (place) => place?.view ?? place?.layer ?? 'nowhere';
          wrong.push(`${file} (${where(from)}) imports ${target} (${where(to)})`);
        }
      }
    }
    assert.deepEqual(wrong, []);
  });
});
