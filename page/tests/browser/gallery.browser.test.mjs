// The screenshot sets of the states the other files do not draw, in dark and light and in en-US,
// zh-CN and ru-RU: home's direct-mode and empty-node cards, the start-up announcement, the store's
// loading, error and empty states, a clean registration view, the Discord card of the settings and
// the reconnect dialog after a settings change while connected, and a node row's dynamic-rule
// overlay.
// Each state is set up once in English and drawn in all six, the page switching theme and
// language at once.
import { after, before, describe, it } from 'node:test';
import { callsAnswered, expectClean, openAppPage, startupStatusAnswered, saveScreenshot, setPreferences, startStack, stopStack, textOf } from './harness.mjs';
import {
  CATALOG,
  EVERY_LOOK,
  backHome,
  drawEverywhere as drawInEveryLook,
  loadInLook,
  loginAnswer,
  restoreLook,
  sampleNodes,
  samplePackage,
  signIn,
} from './workspace.mjs';

let fakes;
let browser;
let harness;

before(async () => {
  ({ fakes, browser, harness } = await startStack({
    prepare: (fakes) => fakes.setMirror({ patch: { discordApplicationId: '1234567890123456789' } }),
  }));
});

after(async () => {
  await restoreLook(browser, harness);
  await stopStack({ fakes, browser, harness });
});

// The page may come back in the sign-in view as well as at home.
const drawEverywhere = (page, name, options) => drawInEveryLook(page, name, { ready: '.home-screen, .login-screen', ...options });

const click = (page, selector) => page.locator(selector).first().click();

// The view applies its own first selection once the session is in, after a sign-in as after the
// reload that ends a drawing: set the mode until its card shows and stays. The back end tells the
// page of a change only, so a retry goes through another mode first.
async function showMode(page, modeKey, card) {
  const setMode = (key) => page.evaluate((value) => window.app.selection.set({ modeKey: value }), key);
  const other = modeKey === 'mode.smart' ? 'mode.split' : 'mode.smart';
  for (let attempt = 0; attempt < 10; attempt += 1) {
    // A read still out would bring the mode before ours back.
    await callsAnswered(page, ['selection:get']);
    if (attempt > 0) await setMode(other);
    await setMode(modeKey);
    const shown = await page.locator(card).waitFor({ timeout: 2_500 }).then(
      () => true,
      () => false,
    );
    if (shown) {
      await page.waitForTimeout(300);
      if ((await page.locator(card).count()) > 0) return;
    }
  }
  await page.locator(card).waitFor();
}

describe('the remaining states in every theme and language', () => {
  it('registration, clean', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.locator('.login-screen').waitFor();
    await drawEverywhere(page, 'register', {
      show: () => click(page, '.login-register-button'),
      shown: '.register-screen:not(:has([aria-invalid="true"]))',
    });
    await expectClean(page, problems);
    await page.close();
  });

  it("home's direct-mode and empty-node cards, and the start-up announcement", async () => {
    await fakes.answerSuccess('login', loginAnswer([samplePackage(1001, 11, [])], { products: CATALOG }));
    const { page, problems } = await openAppPage(browser, harness);
    await signIn(page);
    await showMode(page, 'mode.direct', '.mode-node-card--direct');
    await drawEverywhere(page, 'home-direct-mode', { shown: '.mode-node-card--direct' });
    await showMode(page, 'mode.global', '.mode-node-card--empty-node');
    await drawEverywhere(page, 'home-empty-node', { shown: '.mode-node-card--empty-node' });

    await fakes.answerSuccess('getclientannouncement', {
      data: {
        id: 'maintenance-1',
        message: {
          english: 'Scheduled maintenance on Sunday from 02:00 to 04:00 UTC; connections may drop briefly.',
          chinese: '周日 02:00 至 04:00（UTC）例行维护，连接可能短暂中断。',
          russian: 'Плановые работы в воскресенье с 02:00 до 04:00 UTC; соединение может ненадолго прерываться.',
        },
        notify_times: 99,
      },
    });
    await fakes.answerSuccess('getversioncontrol', { data: { min_version: '0.0.1', latest_version: '0.0.1', download_url: '' } });
    await expectClean(page, problems);
    await page.close();
    // The start-up chain runs once a run: the application starts again for each picture.
    for (const [theme, locale] of EVERY_LOOK) {
      const { page: settings } = await openAppPage(browser, harness);
      await setPreferences(settings, { theme, language: locale });
      await settings.close();
      await harness.restart();
      const { page: started, problems: startProblems } = await openAppPage(browser, harness, { colorScheme: theme });
      await started.getByRole('dialog').waitFor({ timeout: 30_000 });
      await saveScreenshot(started, 'announcement', theme, locale);
      await started.keyboard.press('Escape');
      await started.getByRole('dialog').waitFor({ state: 'detached' });
      await expectClean(started, startProblems);
      await started.close();
    }
    await restoreLook(browser, harness);
  });

  it("the store's loading, error and empty states, and the settings' Discord card", async () => {
    await fakes.answerSuccess('login', loginAnswer([samplePackage(1001, 11, sampleNodes(3))], { products: CATALOG }));
    const { page, problems } = await openAppPage(browser, harness);
    await page.locator('.login-screen').or(page.locator('.home-screen')).first().waitFor();
    if ((await page.locator('.login-screen').count()) > 0) await signIn(page);
    await page.locator('.home-screen').waitFor();
    const openStore = async () => {
      await click(page, 'button.home-product-card');
      await click(page, '.products-store-button');
    };
    const states = [
      ['store-loading', () => fakes.answer('getproducts', { result: 'success', products: [], totalresults: 0 }, 200, 30_000), '.store-screen .store-loading-spinner'],
      ['store-error', () => fakes.answerError('getproducts', 'server_error', 'Failure'), '.store-screen .page-state-icon--warning'],
      ['store-empty', () => fakes.answerSuccess('getproducts', { products: [], totalresults: 0 }), '.store-screen .page-state .fa-box-open, .store-screen .page-state svg'],
    ];
    for (const [name, script, selector] of states) {
      await script();
      await drawEverywhere(page, name, { show: openStore, shown: selector });
      await backHome(page);
    }

    await drawEverywhere(page, 'settings-discord', {
      show: async () => {
        await click(page, '.app-topbar-actions--right .home-topbar-action:nth-child(2)');
        // The card by its switch, named after Discord in every language.
        const card = page.locator('.settings-screen [role="switch"][aria-label*="Discord"]');
        await card.first().waitFor({ timeout: 20_000 });
        await card.first().evaluate((el) => el.scrollIntoView({ block: 'center' }));
      },
      shown: '.settings-screen',
    });
    await backHome(page);

    // While connected, a changed ad blocking asks for a reconnect after back; each picture changes
    // it once more, an even number of times in all.
    const connected = { state: 'connected', detail: null, connectedAtMs: Date.now(), pauseStartedAtMs: null, pauseUntilMs: null };
    for (const [theme, locale] of EVERY_LOOK) {
      await loadInLook(page, theme, locale);
      await page.locator('.home-screen').waitFor();
      await startupStatusAnswered(page);
      for (let i = 0; i < 20 && (await page.locator('.home-status-ring[aria-pressed="true"]').count()) === 0; i += 1) {
        await harness.emit('vpn:onStatus', { ...connected, ts: Date.now() });
        await page.waitForTimeout(250);
      }
      await click(page, '.app-topbar-actions--right .home-topbar-action:nth-child(2)');
      await page.getByRole('switch', { name: textOf(locale, 'settings.adBlock.aria') }).click();
      await click(page, '.app-topbar-back-button');
      const dialog = page.getByRole('dialog', { name: textOf(locale, 'settings.reconnectRequired.title') });
      await dialog.waitFor();
      await saveScreenshot(page, 'reconnect-required', theme, locale);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    await harness.emit('vpn:onStatus', { state: 'disconnected', detail: null, connectedAtMs: null, ts: Date.now() });
    await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: 'dark' });
    await setPreferences(page, { theme: 'system', language: 'en-US' });
    await expectClean(page, problems);
    await page.close();
  });

  it("a node row's dynamic-rule overlay", async () => {
    const nodes = sampleNodes(3).map((node, i) => (i === 0 ? { ...node, dynamic_rate_case: 1 } : node));
    await fakes.answerSuccess('login', {
      ...loginAnswer([samplePackage(1001, 11, nodes)], { products: CATALOG }),
      dynamic_rate_case: { 1: { name: 'Peak hours', rule: { '08:00-12:00': 2, '12:00-18:00': 1.5, '18:00-23:00': 3, other: 1 } } },
    });
    const { page, problems } = await openAppPage(browser, harness);
    await page.locator('.home-screen').waitFor();
    await page.evaluate(() => window.app.selection.set({ modeKey: 'mode.global' }));
    await click(page, '.app-topbar-actions--right .home-topbar-action:nth-child(3)');
    await drawEverywhere(page, 'node-dynamic-rules', {
      show: async () => {
        await click(page, 'button.home-node-card');
        await page.locator('.nodes-screen .node-rate-dynamic-case--has-rule').first().hover();
      },
      shown: '.nodes-screen .node-dynamic-rule-mask--visible',
    });
    await page.mouse.move(0, 0);
    await backHome(page);
    await expectClean(page, problems);
    await page.close();
  });
});
