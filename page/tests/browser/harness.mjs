// Starts the page harness (the real back end serving the embedded page over loopback) and the
// system Chromium driven by playwright-core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { expectLegible } from './legibility.mjs';

const BROWSER_FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function findOnPath(names) {
  const dirs = (process.env.PATH ?? '').split(path.delimiter);
  for (const name of names) {
    for (const dir of dirs) {
      const candidate = path.join(dir, name);
      try {
        if (statSync(candidate).isFile()) return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

export function chromiumPath() {
  return process.env.TALOMA_CHROMIUM || findOnPath(['chromium', 'chromium-browser']);
}

// Reads a child's standard output until a line matches; the rest keeps being drained so a
// chatty child never blocks on a full pipe.
function awaitLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start within 60 s`)), 60_000);
    const lines = createInterface({ input: child.stdout });
    let found = false;
    lines.on('line', (line) => {
      const match = found ? null : pattern.exec(line);
      if (match) {
        found = true;
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      if (!found) reject(new Error(`${what} ended early with ${code}`));
    });
  });
}

async function waitForExit(child, exited, exitUrl) {
  try {
    await fetch(exitUrl, { method: 'POST', body: '' });
  } catch {
    // already gone
  }
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), 15_000);
  });
  const ended = await Promise.race([exited, timeout]);
  clearTimeout(timer);
  if (ended === null) {
    child.kill('SIGKILL');
    return exited;
  }
  return ended;
}

function harnessBinary() {
  const binary = process.env.TALOMA_PAGE_HARNESS;
  if (!binary) throw new Error('TALOMA_PAGE_HARNESS must name the page harness executable');
  return binary;
}

async function postJson(url, body) {
  const res = await fetch(url, { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${url} answered ${res.status}`);
  return res.json();
}

// The account service, the mirror and the test CA in their own process, so they outlive
// restarts of the application.
export async function startFakes() {
  const binary = process.env.TALOMA_E2E_FAKES || path.join(path.dirname(harnessBinary()), 'taloma_e2e_fakes');
  const child = spawn(binary, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const [, control, ca, mirror] = await awaitLine(child, /^TALOMA_FAKES_LISTENING (\S+) (\S+) (\S+)$/, 'the fakes');
  return {
    control,
    ca,
    mirror,
    // Scripts one account-service action: the body as the service would send it.
    answer: (action, body, status = 200, delayMs = 0) =>
      postJson(`${control}/account/answer`, { action, body, status, delayMs }),
    answerSuccess: (action, fields = {}) =>
      postJson(`${control}/account/answer`, { action, body: { result: 'success', ...fields } }),
    answerError: (action, code, message) =>
      postJson(`${control}/account/answer`, { action, body: { result: 'error', code, message } }),
    requests: async () => (await fetch(`${control}/account/requests`)).json(),
    clearRequests: () => postJson(`${control}/account/clear`, {}),
    setMirror: (options) => postJson(`${control}/mirror`, options),
    mirrorFetches: async () => (await (await fetch(`${control}/mirror/requests`)).json()).count,
    // The checker's lists, traces, lookups and probes on the mirror; logos under `${control}/logo/`.
    setChecker: (options) => postJson(`${control}/checker`, options),
    checkerRequests: async () => (await fetch(`${control}/checker/requests`)).json(),
    // From now on the mirror serves the stand-in engine and region templates carrying these
    // fake-sing-box knobs.
    serveEngine: (knobs = {}) => postJson(`${control}/engine`, { knobs }),
    // A Discord peer in the given runtime folder, and the commands it received.
    startDiscord: (dir) => postJson(`${control}/discord`, { dir }),
    discordCommands: async () => (await fetch(`${control}/discord/commands`)).json(),
    stop: () => waitForExit(child, exited, `${control}/exit`),
  };
}

const OPENER_SCRIPT = (log) => `#!/bin/sh
printf '%s\\n' "$1" >> '${log}'
`;

// A loopback port nobody listens on at the moment of asking.
function canListen(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => {
      const bound = server.address().port;
      server.close(() => resolve(bound));
    });
  });
}

// A loopback port nobody listens on, picked below the kernel's ephemeral range: a port from
// listen(0) is free again once closed, and an outgoing connection of a run beside this one can
// take it before the engine binds.
async function freePort() {
  let low = 0;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    // not Linux: the kernel's pick
  }
  if (low > 12000) {
    for (let attempt = 0; attempt < 100; attempt += 1) {
      const port = await canListen(10000 + Math.floor(Math.random() * (low - 10000)));
      if (port) return port;
    }
  }
  const port = await canListen(0);
  if (!port) throw new Error('no loopback port to listen on');
  return port;
}

async function launchApp(fakes, root) {
  const home = path.join(root, 'home');
  const env = {
    ...process.env,
    // GNOME's proxy settings, which a system-proxy engine and its clean-up change, stay in a
    // keyfile of the temporary configuration folder.
    GSETTINGS_BACKEND: 'keyfile',
    // Each run's engine control interface on a port of its own, so runs side by side never meet.
    SINGBOX_CLASH_API_EXTERNAL_CONTROLLER: `127.0.0.1:${await freePort()}`,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_RUNTIME_DIR: home,
    TMPDIR: home,
  };
  delete env.SINGBOX_CLASH_API_URL;
  const args = [fakes.mirror, fakes.ca, path.join(root, 'opener')];
  const child = spawn(harnessBinary(), args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  if (process.env.TALOMA_HARNESS_LOG) child.stdout.on('data', (d) => process.stderr.write(d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const [, origin] = await awaitLine(child, /^TALOMA_HARNESS_LISTENING (\S+)$/, 'the harness');
  return {
    origin,
    exited,
    stop: () => waitForExit(child, exited, `${origin}/__harness/exit`),
    kill: async () => {
      child.kill('SIGKILL');
      return exited;
    },
  };
}

// The application on a temporary HOME with its fakes; `restart` runs it again on the same HOME.
export async function startHarness({ fakes: sharedFakes } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'taloma-e2e-'));
  mkdirSync(path.join(root, 'home'));
  const openerLog = path.join(root, 'opener.log');
  writeFileSync(path.join(root, 'opener'), OPENER_SCRIPT(openerLog), { mode: 0o755 });
  const fakes = sharedFakes ?? (await startFakes());
  let app = await launchApp(fakes, root);
  return {
    fakes,
    // The application's HOME, kept across restarts; also its runtime folder (the Discord socket's).
    home: path.join(root, 'home'),
    get origin() {
      return app.origin;
    },
    get exited() {
      return app.exited;
    },
    // Emits an application event to every listener, as the back end would.
    async emit(event, payload) {
      const res = await fetch(`${app.origin}/__harness/emit`, { method: 'POST', body: JSON.stringify({ event, payload }) });
      if (!res.ok) throw new Error(`emit ${event} answered ${res.status}`);
    },
    async restart() {
      const ended = await app.stop();
      if (ended.code !== 0) throw new Error(`the harness ended with ${JSON.stringify(ended)}`);
      app = await launchApp(fakes, root);
    },
    // Kills the application with SIGKILL, as a crash would, and runs it again on the same HOME.
    async crashAndRestart() {
      await app.kill();
      app = await launchApp(fakes, root);
    },
    // Every address the opener program was given, in order.
    openerCalls() {
      return existsSync(openerLog) ? readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : [];
    },
    async stop() {
      const ended = await app.stop();
      if (!sharedFakes) await fakes.stop();
      rmSync(root, { recursive: true, force: true });
      return ended;
    },
  };
}

export async function startBrowser({ extraArgs = [] } = {}) {
  const executablePath = chromiumPath();
  if (!executablePath) throw new Error('chromium was not found on PATH');
  const profile = mkdtempSync(path.join(tmpdir(), 'taloma-e2e-profile-'));
  const args = [...BROWSER_FLAGS, ...extraArgs];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args,
    env: { ...process.env, HOME: profile },
  });
  async function stop() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { context, stop };
}

// The fakes, the browser and the application of one test file. `prepare` scripts the fakes
// before the application starts, since it reads them at start; `browser` holds startBrowser's
// options. What started is stopped again when a later start fails.
export async function startStack({ prepare = async () => {}, browser: browserOptions } = {}) {
  const started = {};
  try {
    started.fakes = await startFakes();
    await prepare(started.fakes);
    started.browser = await startBrowser(browserOptions);
    started.harness = await startHarness({ fakes: started.fakes });
    return started;
  } catch (error) {
    await started.browser?.stop().catch(() => {});
    await started.fakes?.stop().catch(() => {});
    throw error;
  }
}

// Stops what startStack started; the application must end cleanly.
export async function stopStack({ fakes, browser, harness }) {
  await browser?.stop();
  const ended = await harness?.stop();
  await fakes?.stop();
  assert.equal(ended?.code, 0, 'the harness ends cleanly');
}

// Records what the page reports before any of its own scripts run.
export const OBSERVER_SCRIPT = `(() => {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
  });
})();`;

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

function isLoopbackOrInline(url) {
  return url.protocol === 'data:' || url.protocol === 'blob:' || LOOPBACK_HOSTS.has(url.hostname);
}

// The channel a shell message calls, wherever in the message it stands.
export function ipcChannel(request) {
  if (!request.url().endsWith('/__harness/ipc')) return null;
  try {
    const message = JSON.parse(request.postData() ?? '');
    return message?.payload?.request?.channel ?? message?.args?.request?.channel ?? findChannel(message);
  } catch {
    return null;
  }
}

function findChannel(value, depth = 0) {
  if (depth > 6 || typeof value !== 'object' || value === null) return null;
  if (typeof value.channel === 'string') return value.channel;
  for (const inner of Object.values(value)) {
    const found = findChannel(inner, depth + 1);
    if (found) return found;
  }
  return null;
}

// Per page, the channels answered since its last load and the calls still out, each with the
// load it was made in.
const ipcCalls = new WeakMap();

function trackIpc(page) {
  const calls = { load: 0, answered: new Set(), pending: new Map() };
  ipcCalls.set(page, calls);
  const settle = (request, answered) => {
    const call = calls.pending.get(request);
    if (!call) return;
    calls.pending.delete(request);
    if (answered && call.load === calls.load) calls.answered.add(call.channel);
  };
  page.on('request', (request) => {
    const channel = ipcChannel(request);
    if (channel) calls.pending.set(request, { channel, load: calls.load });
  });
  page.on('requestfinished', (request) => settle(request, true));
  page.on('requestfailed', (request) => settle(request, false));
  page.on('framenavigated', (frame) => {
    if (frame !== page.mainFrame()) return;
    calls.load += 1;
    calls.answered.clear();
  });
}

// Waits until `unsettled` names no channel. It is given the page's calls of the current load:
// the channels answered, and whether a call of a channel is still out.
async function waitForCalls(page, unsettled, what, timeout) {
  const calls = ipcCalls.get(page);
  if (!calls) throw new Error('a page from openHarnessPage has its calls tracked');
  const outstanding = (channel) =>
    [...calls.pending.values()].some((call) => call.channel === channel && call.load === calls.load);
  const deadline = Date.now() + timeout;
  for (let left = unsettled(calls.answered, outstanding); left.length > 0; left = unsettled(calls.answered, outstanding)) {
    if (Date.now() > deadline) throw new Error(`the page's calls ${left.join(', ')} ${what} within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The page's start-up calls that bring the back end's own status: its two status reads, and the
// bootstrap's report, on which the back end sends what the page missed.
const STARTUP_STATUS_CALLS = ['vpn:getStatus', 'singboxDownload:getStatus', 'app:notifyBootstrapComplete'];

// Waits until the start-up calls of the page's current load have been answered. A state the
// back end does not hold, emitted before then, is replaced by the back end's own.
export function startupStatusAnswered(page, timeout = 20_000) {
  const unanswered = (answered, outstanding) =>
    STARTUP_STATUS_CALLS.filter((channel) => !answered.has(channel) || outstanding(channel));
  return waitForCalls(page, unanswered, 'were not answered', timeout);
}

// Waits until no call of the channels is still out: its answer, read before a change, would
// bring the old value back after it.
export function callsAnswered(page, channels, timeout = 20_000) {
  return waitForCalls(page, (answered, outstanding) => channels.filter(outstanding), 'were still out', timeout);
}

// Opens the embedded page with the observer and the harness's shell script installed, and
// collects console errors and uncaught page errors.
export async function openHarnessPage(browser, harness, initScript, viewport) {
  const page = await browser.context.newPage();
  trackIpc(page);
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  // Nothing the page asks for may leave the machine; such a request is refused and reported.
  await page.route(
    (url) => !isLoopbackOrInline(url),
    (route) => {
      problems.push(`off-loopback request: ${route.request().url()}`);
      return route.abort();
    },
  );
  await page.addInitScript(OBSERVER_SCRIPT);
  await page.addInitScript(initScript);
  const response = await page.goto(`${harness.origin}/index.html`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__TALOMA_HARNESS_EVENTS_OPEN__ === true);
  return { page, response, problems };
}

// The page of the harness's current run, with the screenshot conditions: reduced motion and the
// given system colour scheme.
export async function openAppPage(browser, harness, { viewport = { width: 400, height: 720 }, colorScheme = 'dark' } = {}) {
  const initScript = await (await fetch(`${harness.origin}/__harness/init.js`)).text();
  const opened = await openHarnessPage(browser, harness, initScript, viewport);
  await opened.page.emulateMedia({ reducedMotion: 'reduce', colorScheme });
  return opened;
}

const SCREENSHOT_ROOT = process.env.TALOMA_SCREENSHOT_DIR || path.join(tmpdir(), 'taloma-page-screenshots');
const MESSAGES_DIR = path.join(path.dirname(new URL(import.meta.url).pathname), '../../src/i18n/messages');
const localeTexts = new Map();

const dictionaries = new Map();

// One text of a locale's dictionary, as the page shows it.
export function textOf(locale, key) {
  if (!dictionaries.has(locale)) {
    dictionaries.set(locale, JSON.parse(readFileSync(path.join(MESSAGES_DIR, `${locale}.json`), 'utf8')));
  }
  const text = dictionaries.get(locale)[key];
  if (text === undefined) throw new Error(`${locale} has no ${key}`);
  return text;
}

// Texts of a locale's dictionary that English does not share, to tell that it has arrived.
function distinctTexts(locale) {
  if (!localeTexts.has(locale)) {
    const read = (name) => JSON.parse(readFileSync(path.join(MESSAGES_DIR, `${name}.json`), 'utf8'));
    const english = read('en-US');
    const own = locale === 'en-US' ? {} : read(locale);
    localeTexts.set(
      locale,
      Object.entries(own)
        .filter(([key, text]) => text !== english[key] && !text.includes('{') && text.length >= 2)
        .map(([, text]) => text),
    );
  }
  return localeTexts.get(locale);
}

// Waits until the page speaks the locale: its language is set and, past English, one of that
// dictionary's own texts is on the screen (the dictionary is a module of its own).
export async function waitForLocale(page, locale) {
  const texts = distinctTexts(locale);
  await page.waitForFunction(
    ({ locale: wanted, texts: own }) => {
      if (document.documentElement.lang !== wanted) return false;
      if (own.length === 0) return true;
      const shown = document.body.innerText;
      return own.some((text) => shown.includes(text));
    },
    { locale, texts },
    { timeout: 10_000 },
  );
}

// screenshots/chromium/<view>-<theme>-<locale>.png under the build folder, once the locale's
// texts, the fonts and pictures are in and nothing is still entering; then what the picture shows
// must be readable.
export async function saveScreenshot(page, view, theme, locale) {
  const dir = path.join(SCREENSHOT_ROOT, 'chromium');
  mkdirSync(dir, { recursive: true });
  await waitForLocale(page, locale);
  await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all([...document.images].map((img) => img.decode().catch(() => {})));
    const entering = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(entering.map((a) => a.finished.catch(() => {})));
  });
  await page.screenshot({ path: path.join(dir, `${view}-${theme}-${locale}.png`) });
  await expectLegible(page, view, theme, locale);
}

// What every scenario ends with: no policy violation, no console error or page error, and no
// request that left loopback.
export async function expectClean(page, problems) {
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], 'no securitypolicyviolation');
  assert.deepEqual(problems, [], 'no console error, page error or off-loopback request');
}

export async function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('aria-label') || el?.textContent?.trim() || el?.id || el?.tagName;
  });
}

// Tabs until the control with the given accessible name or id has the focus.
export async function tabTo(page, name, limit = 30) {
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => document.activeElement?.id);
    if ((await focusedName(page)) === name || id === name) return;
  }
  throw new Error(`Tab never reached ${name}`);
}

export async function setPreferences(page, changes) {
  await page.evaluate((patch) => window.app.settings.set(patch), changes);
}

// The controls of a scope as assistive technology sees them, read in the page: accessible
// names, hidden icons, and attributes that must hold one of a few values.
function readControls(scopeSelector) {
  const scope = scopeSelector ? document.querySelector(scopeSelector) : document.body;
  if (!scope) return { missing: scopeSelector };
  const visible = (el) => {
    if (el.closest('[hidden], [aria-hidden="true"], [inert]')) return false;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none') return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const textOf = (el) => (el ? (el.innerText ?? el.textContent ?? '').trim() : '');
  const nameOf = (el) => {
    const labelledBy = el.getAttribute('aria-labelledby');
    if (labelledBy) {
      const text = labelledBy
        .split(/\s+/)
        .map((id) => textOf(document.getElementById(id)))
        .join(' ')
        .trim();
      if (text) return text;
    }
    const label = el.getAttribute('aria-label')?.trim();
    if (label) return label;
    if (el.labels?.length) {
      const text = [...el.labels].map(textOf).join(' ').trim();
      if (text) return text;
    }
    if (el.tagName === 'IMG') return el.getAttribute('alt')?.trim() ?? '';
    const title = el.getAttribute('title')?.trim();
    if (title) return title;
    if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') return el.getAttribute('placeholder')?.trim() ?? '';
    return textOf(el);
  };
  const describe = (el) =>
    `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}.${[...el.classList].join('.')}`;
  const controls = [
    ...scope.querySelectorAll(
      'button, a[href], input:not([type="hidden"]), select, textarea, [role="switch"], [role="button"], [role="tab"], [role="radio"], [role="checkbox"], [role="link"]',
    ),
  ].filter(visible);
  const unnamed = controls.filter((el) => nameOf(el) === '').map(describe);
  const images = [...scope.querySelectorAll('img')].filter(visible).filter((el) => nameOf(el) === '' && el.getAttribute('role') !== 'presentation' && el.getAttribute('alt') !== '').map(describe);
  const icons = [...scope.querySelectorAll('i, svg, .fa-solid, .fa-regular, .fa-brands')]
    .filter((el) => !el.closest('[aria-hidden="true"]'))
    .filter((el) => !(el.tagName === 'svg' && (el.getAttribute('role') === 'img' && nameOf(el) !== '')))
    .map(describe);
  const bad = [];
  const check = (selector, attribute, allowed) => {
    for (const el of scope.querySelectorAll(selector)) {
      const value = el.getAttribute(attribute);
      if (!allowed.includes(value)) bad.push(`${describe(el)} ${attribute}=${value}`);
    }
  };
  check('[aria-pressed]', 'aria-pressed', ['true', 'false', 'mixed']);
  check('[role="switch"], [role="checkbox"], [role="radio"]', 'aria-checked', ['true', 'false', 'mixed']);
  check('[aria-invalid]', 'aria-invalid', ['true', 'false', 'grammar', 'spelling']);
  check('[aria-live]', 'aria-live', ['polite', 'assertive', 'off']);
  check('[aria-busy]', 'aria-busy', ['true', 'false']);
  for (const el of scope.querySelectorAll('[role="dialog"], [role="alertdialog"], dialog')) {
    if (visible(el) && nameOf(el) === '') bad.push(`${describe(el)} has no name`);
  }
  for (const el of scope.querySelectorAll('[role="progressbar"]')) {
    for (const attribute of ['aria-valuenow', 'aria-valuemin', 'aria-valuemax']) {
      if (!Number.isFinite(Number(el.getAttribute(attribute) ?? 'x'))) bad.push(`${describe(el)} lacks ${attribute}`);
    }
  }
  const focusable = controls.filter((el) => !el.disabled && el.tabIndex >= 0);
  focusable.forEach((el, i) => el.setAttribute('data-sweep-id', String(i)));
  return { unnamed, images, icons, bad, focusable: focusable.length };
}

// The accessibility sweep of one view or dialog state: every control (button, link, input,
// switch) has a non-empty accessible name, icons are hidden, the state attributes are well
// formed, `required` selectors (the attributes the view must carry) match, and Tab reaches
// every enabled control of the scope in document order.
export async function sweepAccessibility(page, { scope = null, required = [], label = scope ?? 'page' } = {}) {
  const found = await page.evaluate(readControls, scope);
  assert.equal(found.missing, undefined, `${label}: ${found.missing} is not on the page`);
  assert.deepEqual(found.unnamed, [], `${label}: controls without an accessible name`);
  assert.deepEqual(found.images, [], `${label}: pictures without a text`);
  assert.deepEqual(found.icons, [], `${label}: icons not hidden from assistive technology`);
  assert.deepEqual(found.bad, [], `${label}: malformed state attributes`);
  for (const selector of required) {
    assert.ok((await page.locator(selector).count()) > 0, `${label}: ${selector} is missing`);
  }
  // Tab from the start of the document (or the scope) and note the order in which controls come.
  await page.evaluate((selector) => {
    const start = (selector ? document.querySelector(selector) : null) ?? document.body;
    const marker = document.createElement('span');
    marker.tabIndex = -1;
    marker.setAttribute('data-sweep-start', '');
    start.prepend(marker);
    marker.focus();
  }, scope);
  const order = [];
  for (let i = 0; i < found.focusable + 40 && order.length < found.focusable; i += 1) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => document.activeElement?.getAttribute('data-sweep-id'));
    if (id === null || id === undefined) continue;
    if (order.includes(Number(id))) break;
    order.push(Number(id));
  }
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('[data-sweep-id]')) el.removeAttribute('data-sweep-id');
    document.querySelector('[data-sweep-start]')?.remove();
  });
  assert.deepEqual(
    order,
    Array.from({ length: found.focusable }, (_, i) => i),
    `${label}: Tab reaches every control in order`,
  );
}

// The start of what the page shows, on one line: for a failure that says where the page stands.
const shownText = (page) => page.evaluate(() => document.body.innerText.replace(/\s+/g, ' ').slice(0, 400));

// Signs in through the sign-in view, typing as a user would, and waits for the workspace.
export async function signIn(page, email, password) {
  await page.getByRole('main', { name: 'Log in' }).waitFor();
  // The view fills in the remembered e-mail when its read comes back, which may be after the
  // typing; type again until both fields hold what was typed.
  const emailField = page.getByLabel('Email', { exact: true });
  const passwordField = page.getByLabel('Password', { exact: true });
  for (let attempt = 0; ; attempt += 1) {
    await emailField.fill(email);
    await passwordField.fill(password);
    await page.waitForTimeout(150);
    if ((await emailField.inputValue()) === email && (await passwordField.inputValue()) === password) break;
    if (attempt === 20) throw new Error('the sign-in fields never kept what was typed');
  }
  await page.locator('.login-button').click();
  try {
    await page.waitForFunction(() => document.documentElement.getAttribute('data-app-focus') === 'workspace');
  } catch (error) {
    const shown = await shownText(page);
    throw new Error(`sign-in never reached the workspace; the page shows: ${shown}`, { cause: error });
  }
}

// From wherever the page starts (the sign-in view, or home from the login cache) to the view
// behind one of home's buttons.
export async function openWorkspaceView(page, buttonName, { email, password }) {
  const button = page.getByRole('button', { name: buttonName, exact: true });
  try {
    await page.locator('.login-screen').or(button).first().waitFor();
  } catch (error) {
    const shown = await shownText(page);
    throw new Error(`neither the sign-in view nor "${buttonName}" came; the page shows: ${shown}`, { cause: error });
  }
  if ((await page.locator('.login-screen').count()) > 0) await signIn(page, email, password);
  await button.click();
}
