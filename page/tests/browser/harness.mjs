// Starts the page harness (the real back end serving the embedded page over loopback) and the
// system Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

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

export async function startHarness() {
  const binary = process.env.TALOMA_PAGE_HARNESS;
  if (!binary) throw new Error('TALOMA_PAGE_HARNESS must name the page harness executable');
  const home = mkdtempSync(path.join(tmpdir(), 'taloma-e2e-home-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_RUNTIME_DIR: home,
    TMPDIR: home,
  };
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the harness did not start within 60 s')), 60_000);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const match = /^TALOMA_HARNESS_LISTENING (\S+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the harness ended early with ${code}`));
    });
  });

  async function stop() {
    try {
      await fetch(`${origin}/__harness/exit`, { method: 'POST', body: '' });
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
      await exited;
    }
    rmSync(home, { recursive: true, force: true });
    return exited;
  }

  return { origin, stop, exited };
}

export async function startBrowser() {
  const executablePath = chromiumPath();
  if (!executablePath) throw new Error('chromium was not found on PATH');
  const profile = mkdtempSync(path.join(tmpdir(), 'taloma-e2e-profile-'));
  const args = [...BROWSER_FLAGS];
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

// Records what the page reports before any of its own scripts run.
export const OBSERVER_SCRIPT = `(() => {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
  });
})();`;

// Opens the embedded page with the observer and the harness's shell script installed, and
// collects console errors and uncaught page errors.
export async function openHarnessPage(browser, harness, initScript, viewport) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(OBSERVER_SCRIPT);
  await page.addInitScript(initScript);
  const response = await page.goto(`${harness.origin}/index.html`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__TALOMA_HARNESS_EVENTS_OPEN__ === true);
  return { page, response, problems };
}
