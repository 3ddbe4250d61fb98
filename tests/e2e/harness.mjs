// Starts the test server on a fresh data folder and Debian's Chromium on a fresh profile.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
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

export async function startServer() {
  const appdata = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-'));
  const child = spawn(path.join(buildDir, 'tekamo-test-server'), ['0'], {
    env: { ...process.env, APPDATA: appdata },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => {
    errors += chunk;
  });
  const [, port] = await waitForLine(child, /listening on (\d+)/, 'tekamo-test-server', () => errors);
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
      if (child.exitCode !== 0) {
        throw new Error(`tekamo-test-server ended with ${child.exitCode ?? child.signalCode}:\n${errors}`);
      }
    },
  };
}

export async function startBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    // Chromium keeps crash reports and caches under the user's folders otherwise.
    env: { ...process.env, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });
  return {
    context,
    async stop() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens `page` of the server and waits until the bridge has loaded and shown the label.
export async function openPage(browser, server, page) {
  const tab = await browser.context.newPage();
  const response = await tab.goto(`${server.url}/${page}`);
  await tab.waitForFunction(() => document.getElementById('window-label')?.textContent !== '');
  return { tab, response };
}

// What tekamo-headless answers to `lines` (one object each), on its own fresh data folder:
// the answers a page must receive unchanged.
export async function headlessAnswers(lines) {
  const appdata = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-headless-'));
  try {
    const child = spawn(path.join(buildDir, 'tekamo-headless'), [], {
      env: { ...process.env, APPDATA: appdata },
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
  } finally {
    await rm(appdata, { recursive: true, force: true });
  }
}
