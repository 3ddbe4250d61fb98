// Starts the test server on a fresh data folder and Debian's Chromium on a fresh profile.
import { spawn } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.TEKAMO_BUILD_DIR ?? path.join(repoRoot, 'build');

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Resolves once `child` printed a line matching `pattern` on its standard output.
function waitForLine(child, pattern, what, log) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${log()}`)), 20000);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}:\n${log()}`));
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

// A copy of the two programs in a fresh folder beside "portable.flag": their data then lives
// in "data" there, whatever APPDATA says.
async function portableCopy() {
  const folder = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-portable-'));
  for (const program of ['tekamo-test-server', 'tekamo-headless']) {
    await copyFile(path.join(buildDir, program), path.join(folder, program));
  }
  await writeFile(path.join(folder, 'portable.flag'), '');
  return folder;
}

// `seed`: command lines that tekamo-headless runs on the fresh data folder before the server
// starts on it (the items a test needs, made by the real commands). `prepare`, when given, is
// called with the application folder after the seed, for state no command makes. `env`: variables
// for both programs. `portable`: both run as a portable copy. `appFiles`: files written into the
// application folder first, by name.
export async function startServer({
  seed = [],
  prepare = null,
  env = {},
  portable = false,
  appFiles = {},
} = {}) {
  const appdata = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-'));
  for (const [name, content] of Object.entries(appFiles)) {
    await mkdir(path.join(appdata, 'Tekamo'), { recursive: true });
    await writeFile(path.join(appdata, 'Tekamo', name), content);
  }
  const programs = portable ? await portableCopy() : buildDir;
  const environment = { ...process.env, ...env, APPDATA: appdata };
  if (seed.length > 0) {
    const answers = await runHeadless(environment, seed, programs);
    const failed = answers.find((answer) => !answer.ok);
    if (failed) {
      throw new Error(`seeding failed: ${JSON.stringify(failed)}`);
    }
  }
  if (prepare) {
    await prepare(appdata);
  }
  const child = spawn(path.join(programs, 'tekamo-test-server'), ['0'], {
    env: environment,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => {
    errors += chunk;
  });
  const [, port] = await waitForLine(
    child,
    /listening on (\d+)/,
    'tekamo-test-server',
    () => errors,
  );
  return {
    url: `http://127.0.0.1:${port}`,
    log: () => errors,
    // Stops the server; a server that does not end cleanly (a crash, a sanitizer report)
    // fails the suite.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      await rm(appdata, { recursive: true, force: true });
      if (portable) {
        await rm(programs, { recursive: true, force: true });
      }
      if (child.exitCode !== 0) {
        throw new Error(
          `tekamo-test-server ended with ${child.exitCode ?? child.signalCode}:\n${errors}`,
        );
      }
    },
  };
}

// The pages' own language is Chinese: the browser says so unless a test asks for another.
export async function startBrowser({ locale = 'zh-CN' } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale,
    args: CHROMIUM_ARGS,
    // Chromium keeps crash reports and caches under the user's folders otherwise.
    env: { ...process.env, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });
  await context.addInitScript(recordNoticesShown);
  return {
    context,
    async stop() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// The set-up most test files share: a server (`serverOptions` as startServer's) and a browser
// (`browserOptions` as startBrowser's), both stopped after the file's tests. Called at the top
// of a file: `const { server, browser } = await startServerAndBrowser({ seed: SEED });`.
export async function startServerAndBrowser(serverOptions = {}, browserOptions = {}) {
  const started = {};
  after(async () => {
    await started.browser?.stop();
    await started.server?.stop();
  });
  started.server = await startServer(serverOptions);
  started.browser = await startBrowser(browserOptions);
  return started;
}

// Opens `page` of the server and waits until its script has named the window on the root
// element (and, with `ready`, until the page has finished starting).
export async function openPage(browser, server, page, { ready = false } = {}) {
  const tab = await browser.context.newPage();
  const response = await tab.goto(`${server.url}/${page}`);
  await tab.waitForFunction(
    (whole) => document.documentElement.dataset[whole ? 'ready' : 'window'] !== undefined,
    ready,
  );
  return { tab, response };
}

// The answers of tekamo-headless (from `programs`) to `lines` (one object each), run with the
// environment `env`.
async function runHeadless(env, lines, programs = buildDir) {
  const child = spawn(path.join(programs, 'tekamo-headless'), [], {
    env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  const exited = new Promise((resolve, reject) => {
    child.once('exit', resolve);
    child.once('error', reject);
  });
  child.stdin.end(lines.map((line) => JSON.stringify(line)).join('\n') + '\n');
  await exited;
  return output
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line))
    .filter((line) => 'ok' in line);
}

// What tekamo-headless answers to `lines` on its own fresh data folder: the answers a page
// must receive unchanged.
export async function headlessAnswers(lines) {
  const appdata = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-headless-'));
  try {
    return await runHeadless({ ...process.env, APPDATA: appdata }, lines);
  } finally {
    await rm(appdata, { recursive: true, force: true });
  }
}

export function commandOf(request) {
  if (!request.url().endsWith('/__tekamo/invoke')) {
    return null;
  }
  try {
    return request.postDataJSON();
  } catch {
    return null;
  }
}

// Records the arguments of every call of `command` that `tab` sends, in order.
export function recordCalls(tab, command) {
  const calls = [];
  tab.on('request', (request) => {
    const body = commandOf(request);
    if (body?.cmd === command) {
      calls.push(body.args ?? {});
    }
  });
  return calls;
}

// Holds every call of `command` that `tab` sends until the test releases it, so replies can
// arrive in any order the test chooses. `answer` replaces the backend's reply when given.
export async function holdCommand(tab, command) {
  const held = [];
  let wake = () => {};
  await tab.route('**/__tekamo/invoke', (route) => {
    const body = commandOf(route.request());
    if (body?.cmd !== command) {
      return route.continue();
    }
    held.push({ route, args: body.args ?? {} });
    wake();
    return undefined;
  });
  return {
    held,
    // Resolves with the n-th held call (0-based) once the page has sent it.
    async call(n) {
      while (held.length <= n) {
        await new Promise((resolve) => {
          wake = resolve;
        });
      }
      return held[n];
    },
    // Lets the call through (or answers `answer` in its place) and waits until the page has
    // its reply.
    async release(entry, answer) {
      const replied = tab.waitForResponse(
        (response) => response.request() === entry.route.request(),
      );
      if (answer === undefined) {
        await entry.route.continue();
      } else {
        await entry.route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify(answer),
        });
      }
      await replied;
    },
    async stop() {
      await tab.unroute('**/__tekamo/invoke');
    },
  };
}

// Keeps each text and class list the node at `selector` takes from now on, so a wait for a state
// that lasts a moment (a label, a pulse) cannot miss it between two polls of a slow machine.
export function watchNode(tab, selector) {
  return tab.evaluate((wanted) => {
    const node = document.querySelector(wanted);
    window.nodeStates ??= {};
    const states = (window.nodeStates[wanted] = []);
    const keep = () => states.push({ text: node.textContent, classes: [...node.classList] });
    new MutationObserver(keep).observe(node, {
      attributeFilter: ['class'],
      characterData: true,
      childList: true,
      subtree: true,
    });
  }, selector);
}

// Resolves once the node watched by watchNode has had the text `text` or the class `className`.
export function waitForSeen(tab, selector, { text, className }) {
  return tab.waitForFunction(
    ([wanted, state]) =>
      window.nodeStates[wanted].some(
        (seen) =>
          (state.text === undefined || seen.text === state.text) &&
          (state.className === undefined || seen.classes.includes(state.className)),
      ),
    [selector, { text, className }],
    { polling: 50 },
  );
}

// From here the page's time moves only when the test moves it. The pause is set at the page's
// own time: a pause set in the past fails, and a slow step between reading the time and pausing
// can put it there; a failed pause has stopped the clock, so the second try holds.
export async function pauseClock(tab, aheadMs = 1000) {
  for (;;) {
    const now = await tab.evaluate(() => Date.now());
    try {
      await tab.clock.pauseAt(now + aheadMs);
      return;
    } catch (error) {
      if (!String(error.message).includes('to the past')) {
        throw error;
      }
    }
  }
}

// Resolves after the page has painted twice, so work queued by a reply has reached the DOM.
export function nextPaint(tab) {
  return tab.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
  );
}

// Keeps every notice a page shows from its start, so a wait for one cannot miss a notice that
// came and went before its polling looked, and a wait that runs out can name what was shown.
function recordNoticesShown() {
  if (window.noticesShown) {
    return;
  }
  window.noticesShown = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node.nodeType === Node.ELEMENT_NODE) {
          const messages = node.matches('.toast-msg')
            ? [node]
            : node.querySelectorAll('.toast-msg');
          window.noticesShown.push(...messages);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// Makes sure the page keeps its notices (a page opened outside startBrowser's context starts
// keeping them now).
function keepNoticesShown(tab) {
  return tab.evaluate(`(${recordNoticesShown})()`);
}

// Resolves once a notice whose text is `text` (or starts with it, with `prefix`) has been shown
// since the last notice an earlier wait on the page took, and takes it. Shown, not open: the
// step before the wait may have made a notice that closed before the wait began, on a slow
// machine. An open notice that the page did not keep counts too. A wait that runs
// out names the notices shown since, so a step that answered with another notice says which.
export async function waitForToast(tab, text, { prefix = false } = {}) {
  await keepNoticesShown(tab);
  try {
    await tab.waitForFunction(
      ([wanted, startsWith]) => {
        const fits = (node) =>
          startsWith ? node.textContent.startsWith(wanted) : node.textContent === wanted;
        const shown = window.noticesShown;
        const from = window.noticesTaken ?? 0;
        const index = shown.findIndex((node, at) => at >= from && fits(node));
        if (index >= 0) {
          window.noticesTaken = index + 1;
          return true;
        }
        return [...document.querySelectorAll('#toast-stack .toast-msg')].some(
          (node) => fits(node) && !shown.includes(node),
        );
      },
      [text, prefix],
      { polling: 50 },
    );
  } catch (error) {
    const shown = await tab
      .evaluate(() => {
        const texts = (nodes) => [...nodes].map((node) => node.textContent);
        return {
          open: texts(document.querySelectorAll('#toast-stack .toast-msg')),
          since: texts(window.noticesShown.slice(window.noticesTaken ?? 0)),
        };
      })
      .catch(() => '(the page could not be read)');
    throw new Error(`no notice "${text}"; shown: ${JSON.stringify(shown)}`, {
      cause: error,
    });
  }
}
