// The home view in Chromium against the real back end: a system-proxy connection through the
// stand-in engine, the traffic it reports, the modes, the pause, the notices and the engine
// download, with the Discord peer watching.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openAppPage, startupStatusAnswered, saveScreenshot, startStack, stopStack } from './harness.mjs';
import {
  expectClean,
  loginAnswer,
  recordChannels,
  samplePackage,
  sampleNodes,
  setTheme,
  signIn,
  tabTo,
} from './workspace.mjs';

const DISCORD_APP_ID = '112233445566778899';
// Totals the engine reports on its successive readings: the page's rates come from them.
const TRAFFIC_STEPS = Array.from({ length: 90 }, (_, i) => ({
  upload: Math.round(i * 180_000 + (i % 4) * 40_000),
  download: Math.round(i * 1_400_000 + (i % 5) * 300_000),
}));

let fakes;
let browser;
let harness;

before(async () => {
  ({ fakes, browser, harness } = await startStack({
    prepare: async (fakes) => {
      await fakes.setMirror({ patch: { discordApplicationId: DISCORD_APP_ID } });
      // Before the application starts, so the configuration it fetches names the engine's checksums.
      // The control interface comes up late, so the connecting state lasts long enough to be seen.
      await fakes.serveEngine({ traffic_totals: TRAFFIC_STEPS, control_api_after_ms: 2500 });
    },
  }));
  await fakes.startDiscord(harness.home);
});

after(() => stopStack({ fakes, browser, harness }));

const ring = (page) => page.getByRole('button', { name: /^Connection status / });
const modeButton = (page, mode) => page.getByRole('button', { name: `Switch to ${mode} mode` });
const MODES = ['Direct', 'Split', 'Smart', 'Global'];

async function sizes(page) {
  return page.evaluate(() => {
    const box = (selector) => document.querySelector(selector)?.getBoundingClientRect() ?? null;
    return {
      ring: box('.home-status-ring')?.width,
      ringHeight: box('.home-status-ring')?.height,
      slot: box('.home-node-card .nodes-flag, .home-node-card .mode-node-card__icon')?.width,
      donut: box('.home-product-card .product-card-donut')?.width,
      modes: [...document.querySelectorAll('.home-mode-item')].map((item) => item.getBoundingClientRect().height),
      ringBorder: getComputedStyle(document.querySelector('.home-status-ring')).borderTopWidth,
      modeRadius: getComputedStyle(document.querySelector('.home-mode-item')).borderTopLeftRadius,
      background: getComputedStyle(document.querySelector('.home-screen')).backgroundImage,
      cardRadius: getComputedStyle(document.querySelector('.home-mode-card')).borderTopLeftRadius,
    };
  });
}

describe('home', () => {
  it('guides to the store without a package, and a refresh brings the package in', async () => {
    await fakes.answerSuccess('login', loginAnswer([]));
    const { page, problems } = await openAppPage(browser, harness);
    await signIn(page);
    await page.getByRole('article', { name: 'About missing packages' }).waitFor();
    const guide = page.getByRole('region', { name: 'Get a package' });
    assert.match(await guide.textContent(), /Get Started/);
    await saveScreenshot(page, 'home-no-package', 'dark', 'en-US');
    // The guide opens the store, whose back button returns home.
    await fakes.answerSuccess('getproducts', { products: [], totalresults: 0 });
    await guide.getByRole('button', { name: 'Open the store' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('main', { name: 'Store' }).getByText('No Products', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Back' }).focus();
    await page.keyboard.press('Space');
    await page.getByRole('main', { name: 'Home' }).waitFor();

    await fakes.answerSuccess('login', loginAnswer([samplePackage(501, 12, sampleNodes(12))]));
    await page.getByRole('button', { name: 'Refresh' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Choose a package' }).waitFor({ timeout: 20_000 });
    await expectClean(page, problems);
    await page.close();
  });

  it('saves a mode change and keeps the blocks at their sizes in both themes', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('main', { name: 'Home' }).waitFor();
    await tabTo(page, 'Switch to Global mode');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelector('.home-mode-item--active')?.textContent === 'Global');
    const saved = await page.evaluate(() => window.app.selection.get());
    assert.equal(saved.data.modeKey, 'mode.global');
    assert.deepEqual(
      await Promise.all(MODES.map((mode) => modeButton(page, mode).getAttribute('aria-pressed'))),
      ['false', 'false', 'false', 'true'],
    );
    await page.getByRole('button', { name: 'Choose a node' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.home-bottom-stack')?.getAttribute('data-ready') === 'true');

    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      const measured = await sizes(page);
      assert.ok(Math.abs(measured.ring - 187.2) < 0.1, JSON.stringify(measured));
      assert.equal(measured.ring, measured.ringHeight);
      assert.equal(measured.slot, 84);
      assert.equal(measured.donut, 66);
      for (const height of measured.modes) assert.ok(height >= 58, JSON.stringify(measured));
      assert.equal(measured.ringBorder, '6px');
      assert.equal(measured.modeRadius, '10px');
      assert.equal(measured.cardRadius, '12px');
      assert.match(measured.background, /linear-gradient/);
      const status = page.getByRole('status').filter({ hasText: 'Connect' });
      assert.equal(await status.textContent(), 'Connect');
      assert.equal(await ring(page).getAttribute('aria-pressed'), 'false');
      await saveScreenshot(page, 'home-disconnected', theme, 'en-US');
    }
    await setTheme(page, 'dark');

    // Every control is reached by Tab, in reading order.
    const reached = [];
    for (let i = 0; i < 16; i += 1) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')));
    }
    const first = reached.indexOf('User center');
    assert.deepEqual(reached.slice(first, first + 12), [
      'User center',
      'Traffic records',
      'Connectivity test',
      'Settings',
      'Refresh',
      'Connection status Connect',
      'Switch to Direct mode',
      'Switch to Split mode',
      'Switch to Smart mode',
      'Switch to Global mode',
      'Choose a node',
      'Choose a package',
    ]);
    await expectClean(page, problems);
    await page.close();
  });

  it('connects through the stand-in engine with one toggle for two clicks, and disconnects', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    const channels = recordChannels(page);
    await page.getByRole('main', { name: 'Home' }).waitFor();
    await page.evaluate(() => window.app.settings.set({ proxyMode: 'system-proxy' }));

    await ring(page).click();
    await ring(page).click({ force: true, noWaitAfter: true, timeout: 1000 }).catch(() => {});
    // Busy: the ring and the modes wait, the rest stays usable.
    assert.equal(await ring(page).isDisabled(), true);
    for (const mode of MODES) assert.equal(await modeButton(page, mode).isDisabled(), true);
    for (const name of ['Choose a node', 'Choose a package', 'User center', 'Settings', 'Traffic records', 'Connectivity test']) {
      assert.equal(await page.getByRole('button', { name }).isDisabled(), false, name);
    }
    await page.waitForFunction(() => document.querySelector('.home-status-ring--connecting'), null, { timeout: 20_000 });
    await saveScreenshot(page, 'home-connecting', 'dark', 'en-US');

    await page.waitForFunction(() => document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'true', null, {
      timeout: 60_000,
    });
    assert.equal(channels.filter((c) => c === 'vpn:toggle').length, 1, JSON.stringify(channels));
    assert.equal(await page.locator('.home-status-text').textContent(), 'Connected');
    // The engine's totals become rates; the duration counts up.
    const card = page.getByRole('region', { name: 'Connection statistics' });
    await page.waitForFunction(() => document.querySelectorAll('.home-runtime-chart path').length === 2, null, { timeout: 20_000 });
    await page.waitForFunction(
      () => document.querySelector('[aria-label="Download speed"] .home-runtime-reading__value')?.textContent !== '0',
      null,
      { timeout: 20_000 },
    );
    await page.waitForFunction(() => document.querySelector('.home-runtime-duration__value')?.textContent >= '00:00:04', null, {
      timeout: 20_000,
    });
    assert.notEqual(await card.getByRole('group', { name: 'Total downloaded' }).textContent(), '0B');
    assert.equal(await card.getAttribute('aria-live'), 'polite');
    assert.equal(await page.locator('.home-package-slot').getAttribute('aria-hidden'), 'true');
    await page.waitForFunction(() => {
      const stack = document.querySelector('.home-bottom-stack');
      const wanted = parseFloat(getComputedStyle(stack).getPropertyValue('--home-stack-connected-height'));
      return Math.abs(stack.getBoundingClientRect().height - wanted) < 1;
    });
    await saveScreenshot(page, 'home-connected', 'dark', 'en-US');

    // The Discord peer hears of the connection.
    const title = 'VPN · Global Mode · Started';
    let activity = null;
    for (let i = 0; i < 100 && !activity; i += 1) {
      const commands = await fakes.discordCommands();
      activity = commands.map((c) => c?.args?.activity).find((a) => a?.details === title) ?? null;
      if (!activity) await page.waitForTimeout(200);
    }
    assert.ok(activity, 'the Discord peer received the connected activity');
    assert.equal(activity.state, 'Tokyo');

    await ring(page).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'false', null, {
      timeout: 30_000,
    });
    await page.getByRole('status').filter({ hasText: /^Connect$/ }).waitFor();
    await expectClean(page, problems);
    await page.close();
  });

  it('shows a pause window as an arc, a notice for a recovered shutdown, and the engine download', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('main', { name: 'Home' }).waitFor();
    // The back end's own status, sent at the page's start-up, would replace the states emitted here.
    await startupStatusAnswered(page);
    const now = Date.now();
    const paused = { state: 'disconnected', detail: null, pauseStartedAtMs: now - 100_000, pauseUntilMs: now + 200_000 };
    // Sent again until shown: the page may not have subscribed yet.
    for (let i = 0; i < 20; i += 1) {
      await harness.emit('vpn:onStatus', paused);
      if (await page.locator('.home-status-ring--paused').isVisible()) break;
      await page.waitForTimeout(250);
    }
    await page.locator('.home-status-ring--paused').waitFor();
    assert.equal(await page.locator('.home-status-text').textContent(), 'Paused');
    const start = await page.evaluate(() => parseFloat(document.querySelector('.home-status-ring').style.getPropertyValue('--home-pause-ring-start')));
    // A third of the window had gone when it was sent; the arc shrinks with the time since.
    const remaining = (at) => (100 * (paused.pauseUntilMs - at)) / (paused.pauseUntilMs - paused.pauseStartedAtMs);
    assert.ok(start <= remaining(now) + 0.01 && start >= remaining(Date.now()) - 0.5, String(start));
    await saveScreenshot(page, 'home-paused', 'dark', 'en-US');

    await harness.emit('vpn:onStatus', { state: 'disconnected', detail: 'RECOVERED_FROM_UNCLEAN_SHUTDOWN' });
    const notice = page.getByRole('status', { name: 'Something Went Wrong' });
    await notice.waitFor();
    assert.match(await notice.textContent(), /didn't shut down cleanly/);
    await saveScreenshot(page, 'home-error-notice', 'dark', 'en-US');
    await page.getByRole('button', { name: 'Dismiss' }).focus();
    await page.keyboard.press('Enter');
    await notice.waitFor({ state: 'detached' });

    await harness.emit('singboxDownload:onStatus', { isDownloading: true, downloadedBytes: 3_400_000, totalBytes: 10_200_000 });
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await saveScreenshot(page, 'engine-download', 'dark', 'en-US');
    await harness.emit('singboxDownload:onStatus', { isDownloading: false, downloadedBytes: 0, totalBytes: 0 });
    await dialog.waitFor({ state: 'detached' });
    await expectClean(page, problems);
    await page.close();
  });
});
