// The screenshot sets of home's states and notices in dark and light and in en-US, zh-CN and
// ru-RU: without a package, disconnected, paused, with an error notice, the engine download,
// connecting and connected with traffic through the stand-in engine, and the reconnect dialog of a
// changed node list while connected. Each state is set up once and drawn in all six.
import { after, before, describe, it } from 'node:test';
import { expectClean, openAppPage, saveScreenshot, setPreferences, startStack, stopStack, textOf } from './harness.mjs';
import { EVERY_LOOK, drawEverywhere, loadInLook, loginAnswer, restoreLook, sampleNodes, samplePackage, signIn } from './workspace.mjs';

const TRAFFIC_STEPS = Array.from({ length: 90 }, (_, i) => ({
  upload: Math.round(i * 180_000 + (i % 4) * 40_000),
  download: Math.round(i * 1_400_000 + (i % 5) * 300_000),
}));

let fakes;
let browser;
let harness;

before(async () => {
  ({ fakes, browser, harness } = await startStack({
    prepare: (fakes) => fakes.serveEngine({ traffic_totals: TRAFFIC_STEPS }),
  }));
});

after(async () => {
  await restoreLook(browser, harness);
  await stopStack({ fakes, browser, harness });
});

// Sends a status event until the page shows it: its own first read may land after the event.
async function emitUntil(page, channel, payload, selector) {
  for (let i = 0; i < 20; i += 1) {
    await harness.emit(channel, payload);
    if (await page.locator(selector).first().isVisible()) return;
    await page.waitForTimeout(250);
  }
}

describe('home states in every theme and language', () => {
  it('without a package, then with one', async () => {
    await fakes.answerSuccess('login', loginAnswer([]));
    const { page, problems } = await openAppPage(browser, harness);
    await signIn(page);
    await drawEverywhere(page, 'home-no-package', { shown: () => document.querySelector('.home-screen [role="region"] button') !== null });
    await page.getByRole('article', { name: 'About missing packages' }).waitFor();

    await fakes.answerSuccess('login', loginAnswer([samplePackage(1001, 11, sampleNodes(8))]));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('button', { name: 'Choose a package' }).waitFor({ timeout: 20_000 });
    await page.evaluate(() => window.app.selection.set({ modeKey: 'mode.global' }));
    await expectClean(page, problems);
    await page.close();
  });

  it('disconnected, paused, with an error notice and during the engine download', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('main', { name: 'Home' }).waitFor();
    await drawEverywhere(page, 'home-disconnected', {
      shown: () =>
        document.querySelector('.home-bottom-stack')?.getAttribute('data-ready') === 'true' &&
        document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'false',
    });

    const now = Date.now();
    const paused = { state: 'disconnected', detail: null, pauseStartedAtMs: now - 100_000, pauseUntilMs: now + 200_000 };
    await drawEverywhere(page, 'home-paused', {
      show: () => emitUntil(page, 'vpn:onStatus', paused, '.home-status-ring--paused'),
      shown: () => document.querySelector('.home-status-ring--paused') !== null,
    });
    await harness.emit('vpn:onStatus', { state: 'disconnected', detail: null });
    await page.reload();

    await drawEverywhere(page, 'home-error-notice', {
      show: () =>
        emitUntil(page, 'vpn:onStatus', { state: 'disconnected', detail: 'RECOVERED_FROM_UNCLEAN_SHUTDOWN' }, '.notice-card'),
      shown: () => document.querySelector('.notice-card') !== null,
    });
    await page.getByRole('status', { name: 'Something Went Wrong' }).getByRole('button', { name: 'Dismiss' }).click();
    await page.locator('.notice-card').waitFor({ state: 'detached' });

    const downloading = { isDownloading: true, downloadedBytes: 3_400_000, totalBytes: 10_200_000 };
    await drawEverywhere(page, 'engine-download', {
      show: () => emitUntil(page, 'singboxDownload:onStatus', downloading, '[role="dialog"]'),
      shown: () => document.querySelector('[role="dialog"]') !== null,
    });
    await harness.emit('singboxDownload:onStatus', { isDownloading: false, downloadedBytes: 0, totalBytes: 0 });
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await expectClean(page, problems);
    await page.close();
  });

  it('connecting, and connected with traffic', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('main', { name: 'Home' }).waitFor();
    await setPreferences(page, { proxyMode: 'system-proxy' });
    // The page holds the connecting state of its own toggle only until a reload; the back end's
    // status event brings it back in each language.
    await drawEverywhere(page, 'home-connecting', {
      show: () => emitUntil(page, 'vpn:onStatus', { state: 'connecting', detail: null }, '.home-status-ring--connecting'),
      shown: () => document.querySelector('.home-status-ring--connecting') !== null,
    });
    await harness.emit('vpn:onStatus', { state: 'disconnected', detail: null });
    await page.reload();
    const ring = page.locator('.home-status-ring');
    await ring.click();
    await page.waitForFunction(() => document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'true', null, {
      timeout: 60_000,
    });

    await drawEverywhere(page, 'home-connected', {
      shown: () => {
        const stack = document.querySelector('.home-bottom-stack');
        const wanted = parseFloat(getComputedStyle(stack).getPropertyValue('--home-stack-connected-height'));
        return (
          document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'true' &&
          // Enough samples that each rate draws a line, not a dot.
          [...document.querySelectorAll('.home-runtime-chart path')].filter((path) => (path.getAttribute('d') ?? '').split('L').length > 6).length === 2 &&
          document.querySelector('[aria-label="Download speed"] .home-runtime-reading__value')?.textContent !== '0' &&
          Math.abs(stack.getBoundingClientRect().height - wanted) < 1
        );
      },
    });

    // While connected, a refresh that brings another node list asks for a reconnect: each picture
    // refreshes with a list one node longer or shorter than the last.
    for (const [i, [theme, locale]] of EVERY_LOOK.entries()) {
      await fakes.answerSuccess('login', loginAnswer([samplePackage(1001, 11, sampleNodes(i % 2 === 0 ? 7 : 8))]));
      await loadInLook(page, theme, locale);
      await page.locator('.home-status-ring[aria-pressed="true"]').waitFor();
      await page.locator('.app-topbar-actions--right .home-topbar-action:nth-child(3)').click();
      const dialog = page.getByRole('dialog', { name: textOf(locale, 'singbox.runtimeConfigChanged.title') });
      await dialog.waitFor({ timeout: 20_000 });
      await saveScreenshot(page, 'config-changed', theme, locale);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    await loadInLook(page, 'dark', 'en-US');
    await page.locator('.home-status-ring[aria-pressed="true"]').waitFor();

    await ring.click();
    await page.waitForFunction(() => document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'false', null, {
      timeout: 30_000,
    });
    await expectClean(page, problems);
    await page.close();
  });
});
