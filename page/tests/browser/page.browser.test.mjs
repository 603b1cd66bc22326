// The embedded page in Chromium through the harness: the same files, policy and nonces as in
// the webview, the real shell internals over same-origin HTTP, and the real dispatcher.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { expectClean, openHarnessPage, startBrowser, startHarness } from './harness.mjs';

let harness;
let browser;
let initScript;

before(async () => {
  harness = await startHarness();
  initScript = await (await fetch(`${harness.origin}/__harness/init.js`)).text();
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  const ended = await harness?.stop();
  assert.equal(ended?.code, 0, 'the harness ends cleanly');
});

function openPage() {
  return openHarnessPage(browser, harness, initScript);
}

function styleNonceOf(html) {
  return /<style nonce="([0-9]+)">/.exec(html)?.[1];
}

function directives(header) {
  return Object.fromEntries(
    header.split('; ').map((part) => {
      const [name, ...sources] = part.split(' ');
      return [name, sources];
    }),
  );
}

// Emits through the back end until the page has seen `count` events on its marker list; a
// listen that has not reached the shell yet simply misses the earlier emits.
async function emitUntil(page, event, payload, predicate, arg) {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    const res = await fetch(`${harness.origin}/__harness/emit`, {
      method: 'POST',
      body: JSON.stringify({ event, payload }),
    });
    assert.equal(res.status, 200);
    try {
      await page.waitForFunction(predicate, arg, { timeout: 200 });
      return;
    } catch {
      // not yet delivered
    }
  }
  throw new Error(`${event} never reached the page`);
}

describe('embedded page in Chromium', () => {
  it('loads under the policy with no error and no violation, and installs window.app', async () => {
    const { page, response, problems } = await openPage();
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'Taloma');
    await page.waitForSelector('.app-window-shell .app-window-drag-region[data-wevra-drag-region]');
    await page.waitForSelector('.app-window-content .login-screen');
    assert.equal(await page.evaluate(() => typeof window.app?.vpn?.getStatus), 'function');
    // The nonce'd inline style applied (a refused one gets no sheet), and so did the style sheet,
    // with the root background of the theme the page chose from the system's scheme.
    assert.equal(await page.evaluate(() => document.querySelector('style[nonce]').sheet?.cssRules.length), 2);
    const { theme, background } = await page.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.equal(background, theme === 'light' ? 'rgb(232, 238, 243)' : 'rgb(11, 15, 20)', theme);
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('.app-window-shell')).display),
      'flex',
    );
    await expectClean(page, problems);
    await page.close();
  });

  it('gives two loads two nonces, each in the style element and the header', async () => {
    const nonces = [];
    for (let i = 0; i < 2; i += 1) {
      const { page, response, problems } = await openPage();
      const html = await response.text();
      const nonce = styleNonceOf(html);
      assert.ok(nonce, 'the placeholder was replaced by a decimal nonce');
      assert.ok(!html.includes('__WEVRA_STYLE_NONCE__'));
      const csp = directives(response.headers()['content-security-policy']);
      assert.deepEqual(csp['style-src'], ["'self'", "'unsafe-inline'", `'nonce-${nonce}'`]);
      assert.deepEqual(csp['connect-src'], ["'self'"]);
      assert.equal(csp['script-src'][0], "'self'");
      assert.ok(csp['script-src'].slice(1).every((s) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(s)));
      assert.equal(await page.evaluate(() => document.querySelector('style').nonce), nonce);
      await expectClean(page, problems);
      nonces.push(nonce);
      await page.close();
    }
    assert.notEqual(nonces[0], nonces[1]);
  });

  it('answers invocations with envelopes and refuses ungranted shell commands', async () => {
    const { page, problems } = await openPage();
    const replies = await page.evaluate(async () => [
      await window.app.vpn.getStatus(),
      await window.app.settings.get(),
      await window.app.nodeLatency.test({ nodeIds: ['a'] }),
    ]);
    for (const reply of replies) {
      assert.deepEqual(Object.keys(reply).sort(), ['data', 'error', 'ok']);
      assert.equal(typeof reply.ok, 'boolean');
      if (!reply.ok) {
        assert.equal(typeof reply.error.code, 'string');
        assert.equal(typeof reply.error.message, 'string');
        assert.equal(reply.data, null);
      }
    }
    // A channel that nothing answers still comes back as an envelope, payload echoed.
    const unknown = await page.evaluate(() =>
      window.__WEVRA_INTERNALS__.invoke('ipc_invoke', { request: { channel: 'no:such', payload: 7 } }),
    );
    assert.deepEqual(unknown, {
      ok: false,
      data: null,
      error: {
        code: 'UNKNOWN_IPC_CHANNEL',
        message: 'The requested IPC channel is not implemented',
        details: { channel: 'no:such', payload: 7 },
      },
    });

    const shellCalls = await page.evaluate(async () => {
      const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
      const invoke = window.__WEVRA_INTERNALS__.invoke;
      return {
        drag: await outcome(invoke('plugin:window|start_dragging', {})),
        hide: await outcome(invoke('plugin:window|hide', {})),
        resize: await outcome(invoke('plugin:window|set_size', {})),
        autostart: await outcome(invoke('plugin:autostart|enable', {})),
        isMaximized: await outcome(invoke('plugin:window|is_maximized', {})),
      };
    });
    assert.equal(shellCalls.drag.ok, true);
    assert.deepEqual(shellCalls.hide, { ok: false, e: 'Command plugin:window|hide not found' });
    assert.deepEqual(shellCalls.resize, { ok: false, e: 'Command plugin:window|set_size not found' });
    assert.deepEqual(shellCalls.autostart, { ok: false, e: 'Command plugin:autostart|enable not found' });
    assert.equal(shellCalls.isMaximized.ok, false);
    await expectClean(page, problems);
    await page.close();
  });

  it('delivers events to a subscription and none after unsubscribing, even before the listen landed', async () => {
    const { page, problems } = await openPage();
    await page.evaluate(() => {
      window.__status = [];
      window.__marks = [];
      window.__early = [];
      window.__unsubscribeStatus = window.app.vpn.onStatus((p) => window.__status.push(p));
      window.app.selection.onChange((p) => window.__marks.push(p));
      // Unsubscribed before the shell answered the listen.
      window.app.singboxDownload.onStatus((p) => window.__early.push(p))();
    });

    // The page's own start-up makes the back end send the current status too; ours is the one
    // with no other fields.
    await emitUntil(page, 'vpn:onStatus', { state: 'connected' }, () =>
      window.__status.some((p) => p.state === 'connected' && Object.keys(p).length === 1),
    );
    await emitUntil(page, 'selection:onChange', { n: 1 }, () => window.__marks.length > 0);

    await page.evaluate(() => window.__unsubscribeStatus());
    const before = await page.evaluate(() => window.__status.length);
    // Events of one emitter arrive in order, so the marker proves the others were handled.
    await fetch(`${harness.origin}/__harness/emit`, {
      method: 'POST',
      body: JSON.stringify({ event: 'vpn:onStatus', payload: { state: 'disconnected' } }),
    });
    await fetch(`${harness.origin}/__harness/emit`, {
      method: 'POST',
      body: JSON.stringify({ event: 'singboxDownload:onStatus', payload: { isDownloading: true } }),
    });
    const marks = await page.evaluate(() => window.__marks.length);
    // A function, not a text: the policy refuses the evaluation of a text.
    await emitUntil(page, 'selection:onChange', { n: 2 }, (seen) => window.__marks.length > seen, marks);
    assert.equal(await page.evaluate(() => window.__status.length), before, JSON.stringify(await page.evaluate(() => window.__status)));
    assert.deepEqual(await page.evaluate(() => window.__early), []);
    await expectClean(page, problems);
    await page.close();
  });

  it('blocks an inline script that carries neither the nonce nor a hash', async () => {
    const { page } = await openPage();
    const outcome = await page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      await new Promise((resolve) => setTimeout(resolve, 100));
      return { ran: window.__inlineRan === true, violations: window.__cspViolations };
    });
    assert.equal(outcome.ran, false);
    assert.ok(
      outcome.violations.some((v) => v.directive === 'script-src-elem' && v.blocked === 'inline'),
      JSON.stringify(outcome.violations),
    );
    await page.close();
  });
});
