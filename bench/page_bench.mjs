// The main page at 100,000 items: Debian's Chromium against tekamo-test-server (the real
// dispatcher), each figure printed beside a baseline measured in the same run.
//   search: from the moment the list request leaves the page (after the typing pause) to the
//           first page of rows painted; baseline: the bare list_items round trip of the same
//           search from the same page.
//   append: main-thread script, style and layout time of appending one page of 50 rows;
//           baseline: re-rendering every loaded row once, as a whole-list render would.
//   search in the program's own WebKit window: the same searches, timed by the page itself,
//           and a pin from the click to the reloaded list (bench/page_webkit.sh, run last).
// The items are made once through create_item (tekamo-headless) and kept in BUILD_DIR.
// Usage: node bench/page_bench.mjs [BUILD_DIR]   (default build-bench)
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(process.argv[2] ?? path.join(repoRoot, 'build-bench'));
const ITEMS = 100000;
const SEARCH_RUNS = 24;
const SEARCH_WARMUP = 4;
const APPENDS_MEASURED = 20;
const DEEP_ROWS = 5000;
const TERMS = ['server', 'deploy', 'token', 'market'];
const TARGET_SEARCH_MS = 50;
const TARGET_APPEND_MS = 16;

// ---- the data folder: 100,000 items of everyday words, made by the real command

const WORDS = (
  'server deploy token market report invoice meeting draft budget client release backup ' +
  'config launch review sprint design ticket update notes summary project roadmap vendor ' +
  'account password email address wallet prompt answer question reply channel follow ' +
  'weekly monthly quarter sales growth metric dashboard query index cache cluster region ' +
  'alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november'
).split(' ');

function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let x = state;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

function itemLines() {
  const next = random(20240611);
  const lines = [];
  for (let i = 0; i < ITEMS; i += 1) {
    const length = 5 + Math.floor(next() * 12);
    const words = Array.from({ length }, () => WORDS[Math.floor(next() * WORDS.length)]);
    let content = `${words.join(' ')} #${i}`;
    if (i % 25 === 0) {
      content = `https://example.com/${words[0]}/${i}`;
    }
    lines.push(JSON.stringify({ cmd: 'create_item', args: { content } }));
  }
  return `${lines.join('\n')}\n`;
}

async function seededDataFolder() {
  const folder = path.join(buildDir, 'page-bench-data');
  const marker = path.join(folder, `seeded-${ITEMS}`);
  if (existsSync(marker)) {
    return folder;
  }
  await rm(folder, { recursive: true, force: true });
  await mkdir(folder, { recursive: true });
  process.stdout.write(`making ${ITEMS} items through create_item (once; kept in ${folder})\n`);
  const child = spawn(path.join(buildDir, 'tekamo-headless'), [], {
    env: { ...process.env, APPDATA: folder },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let answered = 0;
  let failed = '';
  let partial = '';
  child.stdout.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      // What the start-up and the commands ask of the desktop, and events, are not answers.
      if (line.startsWith('{"platform"') || line.startsWith('{"event"')) {
        continue;
      }
      answered += 1;
      if (!failed && !line.startsWith('{"ok":true')) {
        failed = line;
      }
    }
  });
  const exited = new Promise((resolve, reject) => {
    child.once('exit', resolve);
    child.once('error', reject);
  });
  child.stdin.end(itemLines());
  const code = await exited;
  if (code !== 0 || failed || answered !== ITEMS) {
    throw new Error(`seeding ended with ${code} after ${answered} answers ${failed}`);
  }
  await writeFile(marker, '');
  return folder;
}

// ---- server and browser

async function startServer(appdata) {
  const child = spawn(path.join(buildDir, 'tekamo-test-server'), ['0'], {
    env: { ...process.env, APPDATA: appdata },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = seen.match(/listening on (\d+)/);
      if (match) {
        resolve(match[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`tekamo-test-server exited with ${code}`)));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise((resolve) => {
        child.once('exit', resolve);
        child.kill('SIGTERM');
      }),
  };
}

async function openMain(url) {
  const profile = await mkdtemp(path.join(tmpdir(), 'tekamo-bench-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale: 'zh-CN',
    viewport: { width: 900, height: 620 },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    env: { ...process.env, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });
  const tab = await context.newPage();
  await tab.goto(`${url}/index.html`);
  await tab.waitForFunction(() => document.documentElement.dataset.ready === '1', null, {
    timeout: 60000,
  });
  const cdp = await context.newCDPSession(tab);
  await cdp.send('Performance.enable');
  return {
    tab,
    cdp,
    async stop() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// ---- measurements

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p90 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.9)];
const ms = (value) => `${value.toFixed(1)} ms`;

// Notes when each list request leaves the page and when its answer is back, through the
// page's own fetch.
function watchListRequests(tab) {
  return tab.evaluate(() => {
    const send = window.fetch;
    window.listRequestsSent = [];
    window.listRepliesBack = [];
    window.fetch = function watched(url, init) {
      if (String(url).endsWith('/__tekamo/invoke') && String(init?.body).includes('"list_items"')) {
        window.listRequestsSent.push(performance.now());
        return send.apply(this, arguments).then(async (response) => {
          const body = await response.text();
          window.listRepliesBack.push(performance.now());
          return new Response(body, { status: response.status, headers: response.headers });
        });
      }
      return send.apply(this, arguments);
    };
  });
}

// One search typed into the box: milliseconds from its request to the painted rows.
function searchToPaint(tab, term) {
  return tab.evaluate(async (text) => {
    const rows = document.getElementById('list-items');
    const search = document.getElementById('search');
    window.listRequestsSent = [];
    window.listRepliesBack = [];
    const painted = new Promise((resolve) => {
      const watcher = new MutationObserver(() => {
        watcher.disconnect();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
      });
      watcher.observe(rows, { childList: true });
    });
    search.value = text;
    search.dispatchEvent(new Event('input', { bubbles: true }));
    const end = await painted;
    return {
      elapsed: end - window.listRequestsSent[0],
      inPage: end - window.listRepliesBack[0],
    };
  }, term);
}

function roundTrip(tab, term) {
  return tab.evaluate(async (text) => {
    const start = performance.now();
    const page = await window.tekamo.invoke('list_items', {
      query: text,
      typeFilter: 'all',
      cursor: null,
      limit: 50,
      generation: 0,
    });
    return { elapsed: performance.now() - start, total: page.total };
  }, term);
}

async function mainThreadMs(cdp, work) {
  const read = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name) => metrics.find((metric) => metric.name === name)?.value ?? 0;
    return (
      (value('ScriptDuration') + value('LayoutDuration') + value('RecalcStyleDuration')) * 1000
    );
  };
  const before = await read();
  await work();
  return (await read()) - before;
}

const rowCount = (tab) => tab.evaluate(() => document.querySelectorAll('#list-items .item').length);

// Appends one page by the load-more button and waits until the rows are laid out and painted.
function appendPage(tab) {
  return tab.evaluate(async () => {
    const before = document.querySelectorAll('#list-items .item').length;
    document.getElementById('btn-load-more').click();
    await new Promise((resolve) => {
      const rows = document.getElementById('list-items');
      const watcher = new MutationObserver(() => {
        if (rows.querySelectorAll('.item').length > before) {
          watcher.disconnect();
          requestAnimationFrame(() => setTimeout(resolve, 0));
        }
      });
      watcher.observe(rows, { childList: true });
    });
  });
}

function rerenderAll(tab) {
  return tab.evaluate(async () => {
    // An edited item re-renders every loaded row, as a whole-list render does.
    const { announce } = await import('/bus.js');
    announce('list', { change: 'edited' });
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  });
}

async function measureSearch(tab) {
  await watchListRequests(tab);
  const painted = [];
  const inPage = [];
  const trips = [];
  let total = 0;
  for (let run = 0; run < SEARCH_RUNS; run += 1) {
    const term = TERMS[run % TERMS.length];
    const paint = await searchToPaint(tab, term);
    const trip = await roundTrip(tab, term);
    if (run >= SEARCH_WARMUP) {
      painted.push(paint.elapsed);
      inPage.push(paint.inPage);
      trips.push(trip.elapsed);
      total = Math.max(total, trip.total);
    }
  }
  console.log(
    `search to first page painted (common terms, up to ${total} hits): median ${ms(median(painted))}, ` +
      `p90 ${ms(p90(painted))}; of it in the page, reply to paint: median ${ms(median(inPage))}, ` +
      `p90 ${ms(p90(inPage))} | baseline list_items round trip: median ${ms(median(trips))} | ` +
      `target <= ${TARGET_SEARCH_MS} ms`,
  );
}

async function measureAppends(tab, cdp, label) {
  const costs = [];
  for (let i = 0; i < APPENDS_MEASURED; i += 1) {
    costs.push(await mainThreadMs(cdp, () => appendPage(tab)));
  }
  const rows = await rowCount(tab);
  const rerender = await mainThreadMs(cdp, () => rerenderAll(tab));
  console.log(
    `append 50 rows ${label}: script+style+layout median ${ms(median(costs))}, max ${ms(Math.max(...costs))} | ` +
      `baseline re-render of all ${rows} rows: ${ms(rerender)} | target <= ${TARGET_APPEND_MS} ms`,
  );
}

// The same searches in the program's own WebKit main window (bench/page_webkit.sh), beside the
// Chromium figure above.
async function measureInWebKit(folder) {
  const driver = path.join(buildDir, 'tekamo-gui-driver');
  if (!existsSync(driver)) {
    console.log(`search in the WebKit window: ${driver} is not built`);
    return;
  }
  const child = spawn(path.join(repoRoot, 'bench', 'page_webkit.sh'), [driver, folder], {
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const code = await new Promise((resolve, reject) => {
    child.once('exit', resolve);
    child.once('error', reject);
  });
  if (code !== 0) {
    throw new Error(`bench/page_webkit.sh ended with ${code}`);
  }
}

async function main() {
  const folder = await seededDataFolder();
  const server = await startServer(folder);
  const page = await openMain(server.url);
  try {
    const { tab, cdp } = page;
    await measureSearch(tab);
    // Back to browsing the whole library, then page through it.
    await searchToPaint(tab, '');
    await measureAppends(tab, cdp, `(rows 50 to ${50 * (APPENDS_MEASURED + 1)})`);
    while ((await rowCount(tab)) < DEEP_ROWS) {
      await appendPage(tab);
    }
    const deep = await rowCount(tab);
    await measureAppends(tab, cdp, `(rows ${deep} to ${deep + 50 * APPENDS_MEASURED})`);
  } finally {
    await page.stop();
    await server.stop();
  }
  await measureInWebKit(folder);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
