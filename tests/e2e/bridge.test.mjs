// The pages and their bridge in Chromium, against the real dispatcher behind the test server.
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, it } from 'node:test';

import { commandOf, headlessAnswers, openPage, startServerAndBrowser } from './harness.mjs';

// Item 5 is behind the sticky pages these tests open (a note without its item closes itself).
const SEED = [1, 2, 3, 4, 5].map((n) => ({ cmd: 'create_item', args: { content: `note ${n}` } }));

const { server, browser } = await startServerAndBrowser({ seed: SEED });

// How the bridge call window.tekamo[method](...args) settled, as data that survives the trip
// out of the page.
function settle(tab, method, ...args) {
  return tab.evaluate(
    ([name, callArgs]) =>
      Promise.resolve()
        .then(() => window.tekamo[name](...callArgs))
        .then(
          (value) => ({ ok: true, value: value ?? null }),
          (error) => ({ ok: false, error, isError: error instanceof Error, type: typeof error }),
        ),
    [method, args],
  );
}

// Collects the events of `name` in window.received; window.unlisten ends that.
function record(tab, name) {
  return tab.evaluate(async (event) => {
    window.received = [];
    window.unlisten = await window.tekamo.listen(event, (e) => window.received.push(e));
  }, name);
}

// A raw GET, so that the path reaches the server exactly as written.
function rawGet(url, rawPath) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    http
      .get({ hostname, port, path: rawPath }, (response) => {
        response.resume();
        response.on('end', () => resolve(response));
      })
      .on('error', reject);
  });
}

describe('pages', { timeout: 300000 }, () => {
  it('open in their windows and show the label', async () => {
    const cases = [
      ['index.html', 'main'],
      ['quick.html', 'quick'],
      ['sticky.html?id=5', 'sticky-5'],
      ['index.html?window=sticky-9', 'sticky-9'],
    ];
    for (const [page, label] of cases) {
      const { tab, response } = await openPage(browser, server, page);
      assert.equal(await tab.evaluate(() => document.documentElement.dataset.window), label, page);
      assert.equal(await tab.evaluate(() => window.tekamo.windowLabel()), label, page);
      assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
      assert.match(response.headers()['content-security-policy'], /script-src 'self';/);
      await tab.close();
    }
  });

  it('are served with exact types, and nothing outside the page folder', async () => {
    const cases = [
      ['/', 200, 'text/html; charset=utf-8'],
      ['/bridge.js', 200, 'text/javascript; charset=utf-8'],
      ['/missing.js', 404],
      ['/%2e%2e/CMakeLists.txt', 404],
      ['/..%2fCMakeLists.txt', 404],
      ['/.hidden', 404],
    ];
    for (const [rawPath, status, type] of cases) {
      const response = await rawGet(server.url, rawPath);
      assert.equal(response.statusCode, status, rawPath);
      if (type) {
        assert.equal(response.headers['content-type'], type, rawPath);
        assert.equal(response.headers['x-content-type-options'], 'nosniff', rawPath);
      }
    }
  });

  it('block an inline script under the security policy', async () => {
    const { tab } = await openPage(browser, server, 'index.html');
    const violation = await tab.evaluate(
      () =>
        new Promise((resolve) => {
          setTimeout(() => resolve('no violation reported'), 3000);
          document.addEventListener(
            'securitypolicyviolation',
            (event) => resolve(event.effectiveDirective),
            { once: true },
          );
          const script = document.createElement('script');
          script.textContent = 'window.inlineRan = true;';
          document.body.append(script);
        }),
    );
    assert.equal(violation, 'script-src-elem');
    assert.equal(await tab.evaluate(() => window.inlineRan), undefined);
    await tab.close();
  });
});

describe('bridge', { timeout: 300000 }, () => {
  it('answers commands as the dispatcher does, errors unwrapped', async () => {
    const { tab } = await openPage(browser, server, 'index.html');
    const calls = [
      { cmd: 'detect_text', args: { text: 'hello there' } },
      { cmd: 'detect_text', args: {} },
      { cmd: 'detect_text', args: { text: 7 } },
      { cmd: 'no_such_command', args: {} },
    ];
    const expected = await headlessAnswers(calls);
    for (const [i, { cmd, args }] of calls.entries()) {
      const got = await settle(tab, 'invoke', cmd, args);
      if (expected[i].ok) {
        assert.deepEqual(got, { ok: true, value: expected[i].value }, cmd);
      } else {
        assert.equal(got.type, 'string', cmd);
        assert.equal(got.error, expected[i].error, cmd);
      }
    }
    await tab.close();
  });

  it("asks the main page's first questions once, before its modules, and later ones afresh", async () => {
    const tab = await browser.context.newPage();
    const asked = [];
    tab.on('request', (request) => {
      const body = commandOf(request);
      if (body) {
        asked.push(body.cmd);
      }
    });
    await tab.goto(`${server.url}/index.html`);
    await tab.waitForFunction(() => document.documentElement.dataset.ready !== undefined);
    const early = ['get_settings', 'security_status', 'get_ai_status', 'list_open_stickies'];
    for (const cmd of early) {
      assert.equal(asked.filter((name) => name === cmd).length, 1, cmd);
    }
    // The early questions went out first, whatever order the page's own start asks in.
    assert.deepEqual(asked.slice(0, early.length).sort(), [...early].sort());
    assert.equal(await tab.evaluate(() => window.__TEKAMO_EARLY__), undefined);

    const settings = await settle(tab, 'invoke', 'get_settings');
    assert.equal(settings.ok, true);
    assert.equal(asked.filter((name) => name === 'get_settings').length, 2);
    await tab.close();
  });

  it('rejects with an error object that keeps its code', async () => {
    const { tab } = await openPage(browser, server, 'quick.html');
    const got = await settle(tab, 'invoke', 'e2e_locked_error');
    assert.deepEqual(got, {
      ok: false,
      error: { code: 'LOCKED', message_key: '已锁定，请先输入口令解锁' },
      isError: false,
      type: 'object',
    });
    await tab.close();
  });

  it('carries events to every window, the sender included', async () => {
    const { tab: main } = await openPage(browser, server, 'index.html');
    const { tab: quick } = await openPage(browser, server, 'quick.html');
    for (const tab of [main, quick]) {
      await record(tab, 'language-changed');
    }
    const sent = await settle(quick, 'emit', 'language-changed', { z: 1, a: 2 });
    assert.deepEqual(sent, { ok: true, value: null });
    for (const tab of [main, quick]) {
      await tab.waitForFunction(() => window.received.length === 1);
      assert.deepEqual(await tab.evaluate(() => window.received), [
        { event: 'language-changed', payload: { z: 1, a: 2 } },
      ]);
      // The keys arrive in the order the sender wrote them.
      assert.deepEqual(await tab.evaluate(() => Object.keys(window.received[0].payload)), ['z', 'a']);
    }

    // After unlisten main hears nothing more; quick's payload-less event arrives as null.
    await main.evaluate(() => window.unlisten());
    await settle(quick, 'emit', 'language-changed');
    await quick.waitForFunction(() => window.received.length === 2);
    assert.deepEqual(await quick.evaluate(() => window.received[1].payload), null);
    assert.equal(await main.evaluate(() => window.received.length), 1);

    // The backend's own events arrive the same way.
    await record(quick, 'quick-shown');
    assert.deepEqual(await settle(main, 'invoke', 'open_quick'), { ok: true, value: null });
    await quick.waitForFunction(() => window.received.length === 1);
    assert.deepEqual(await quick.evaluate(() => window.received), [
      { event: 'quick-shown', payload: null },
    ]);

    const badName = await settle(quick, 'emit', 'no spaces');
    assert.equal(badName.ok, false);
    assert.equal(badName.type, 'string');
    await main.close();
    await quick.close();
  });

  it('lets each window use only its own window operations', async () => {
    const { tab: main } = await openPage(browser, server, 'index.html');
    const { tab: quick } = await openPage(browser, server, 'quick.html');

    const mainDrag = await settle(main, 'startDragging');
    assert.deepEqual(mainDrag, {
      ok: false,
      error: 'window `main` is not allowed to start dragging',
      isError: false,
      type: 'string',
    });
    const quickClose = await settle(quick, 'closeWindow');
    assert.equal(quickClose.error, 'window `quick` is not allowed to close itself');

    // Pressing quick's marked region asks to drag, and quick may.
    const [dragResponse] = await Promise.all([
      quick.waitForResponse((r) => r.url().endsWith('/__tekamo/window')),
      quick.click('[data-drag-region]'),
    ]);
    assert.deepEqual(dragResponse.request().postDataJSON(), { window: 'quick', op: 'drag' });
    assert.deepEqual(await dragResponse.json(), { ok: true, value: null });

    // A sticky window closes itself; its end reaches main as the backend's event.
    const created = await settle(main, 'invoke', 'e2e_create_window', {
      label: 'sticky-5',
      url: 'sticky.html?id=5',
    });
    assert.equal(created.ok, true);
    assert.deepEqual(await settle(main, 'invoke', 'list_open_stickies'), { ok: true, value: [5] });
    await record(main, 'stickies-changed');
    const { tab: sticky } = await openPage(browser, server, 'sticky.html?id=5');
    assert.deepEqual(await settle(sticky, 'closeWindow'), { ok: true, value: null });
    await main.waitForFunction(() => window.received.length === 1);
    assert.deepEqual(await settle(main, 'invoke', 'list_open_stickies'), { ok: true, value: [] });
    await Promise.all([main.close(), quick.close(), sticky.close()]);
  });
});
