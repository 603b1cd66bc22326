// The settings view in Chromium against the real back end: what back sends, the live previews
// and what survives a restart, launch at login in the temporary HOME, the reconnect notice, the
// reset dialog by keyboard, and the sizes of the tokens in both themes.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { expectClean, openAppPage, startupStatusAnswered, saveScreenshot, setPreferences, startStack, stopStack, textOf } from './harness.mjs';
import { signInThroughBackEnd } from './workspace.mjs';

const RU = JSON.parse(readFileSync(new URL('../../src/i18n/messages/ru-RU.json', import.meta.url), 'utf8'));

let fakes;
let browser;
let harness;

const DEFAULTS = {
  language: 'en-US',
  theme: 'system',
  themeColor: 'brand',
  launchOnStartup: false,
  autoConnect: false,
  proxyMode: 'tun',
  usageRegion: 'mainland-china',
  localNodesEnabled: true,
  adBlockPrimaryEnabled: false,
  privacyProtectionEnabled: false,
  secureDns: '',
};

before(async () => {
  ({ fakes, browser, harness } = await startStack());
  await signInThroughBackEnd(fakes, browser, harness);
});

after(() => stopStack({ fakes, browser, harness }));

// The payloads of one channel that the page sent through the shell, in order.
function recordChannel(page, channel) {
  const sent = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/__harness/ipc')) return;
    const find = (value) => {
      if (typeof value !== 'object' || value === null) return;
      if (value.channel === channel) sent.push(value.payload);
      else Object.values(value).forEach(find);
    };
    try {
      find(JSON.parse(request.postData() ?? 'null'));
    } catch {
      // not a JSON message
    }
  });
  return sent;
}

async function openSettings(options) {
  const opened = await openAppPage(browser, harness, options);
  await opened.page.getByRole('button', { name: 'Settings', exact: true }).click();
  await opened.page.getByRole('region', { name: 'Settings list' }).waitFor();
  return opened;
}

// The four region flags are modules of their own; a screenshot waits for all of them.
async function regionFlagsShown(page) {
  await page.waitForFunction(() => document.querySelectorAll('img.settings-option-flag__image').length === 4);
}

async function focusedName(page) {
  return page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent?.trim());
}

async function tabTo(page, name, limit = 40) {
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    if ((await focusedName(page)) === name) return;
  }
  throw new Error(`Tab never reached ${name}`);
}

async function restoreDefaults() {
  const { page } = await openAppPage(browser, harness);
  await page.evaluate((defaults) => window.app.settings.set(defaults), DEFAULTS);
  await page.close();
}

describe('settings view', () => {
  it('sends only the changed keys on back; language, theme and colour show at once and after a restart', async () => {
    const { page, problems } = await openSettings();
    const sent = recordChannel(page, 'settings:set');
    assert.equal(await page.getByRole('switch', { name: 'Ad Blocking' }).getAttribute('aria-checked'), 'false');
    await page.getByRole('button', { name: 'Choose Amber theme' }).click();
    await page.getByRole('button', { name: 'Appearance mode Light' }).click();
    const root = () =>
      page.evaluate(() => [
        document.documentElement.getAttribute('data-theme'),
        document.documentElement.style.getPropertyValue('--app-primary-color'),
        document.documentElement.getAttribute('lang'),
      ]);
    assert.deepEqual(await root(), ['light', '#f59e0b', 'en-US']);
    assert.equal(await page.getByRole('button', { name: 'Choose Amber theme' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: 'Language Русский' }).click();
    await page.getByRole('heading', { level: 1, name: RU['settings.title'] }).waitFor();
    assert.deepEqual(await root(), ['light', '#f59e0b', 'ru-RU']);
    // A switch turned on and off again is no change.
    await page.getByRole('switch', { name: RU['settings.autoConnect.title'] }).click();
    await page.getByRole('switch', { name: RU['settings.autoConnect.title'] }).click();

    await page.getByRole('button', { name: RU['settings.back.aria'] }).click();
    await page.getByRole('region', { name: RU['settings.list.aria'] }).waitFor({ state: 'detached' });
    assert.deepEqual(sent, [{ themeColor: 'color3', theme: 'light', language: 'ru-RU' }]);
    await expectClean(page, problems);
    await page.close();

    await harness.restart();
    const again = await openAppPage(browser, harness);
    await again.page.waitForFunction(() => document.documentElement.getAttribute('lang') === 'ru-RU');
    await again.page.getByRole('button', { name: RU['home.settings.aria'], exact: true }).click();
    await again.page.getByRole('heading', { level: 1, name: RU['settings.title'] }).waitFor();
    assert.deepEqual(
      await again.page.evaluate(() => [
        document.documentElement.getAttribute('data-theme'),
        document.documentElement.style.getPropertyValue('--app-primary-color'),
      ]),
      ['light', '#f59e0b'],
    );
    await regionFlagsShown(again.page);
    await saveScreenshot(again.page, 'settings-top', 'light', 'ru-RU');
    await expectClean(again.page, again.problems);
    await again.page.close();
    await restoreDefaults();
  });

  it('launch at login writes and removes the autostart entry in the HOME', async () => {
    const entry = path.join(harness.home, '.config', 'autostart', 'Taloma.desktop');
    for (const on of [true, false]) {
      const { page, problems } = await openSettings();
      const sent = recordChannel(page, 'settings:set');
      const control = page.getByRole('switch', { name: 'Launch on Startup' });
      assert.equal(await control.getAttribute('aria-checked'), String(!on));
      await control.click();
      await page.getByRole('button', { name: 'Save and go back' }).click();
      await page.getByRole('region', { name: 'Settings list' }).waitFor({ state: 'detached' });
      assert.deepEqual(sent, [{ launchOnStartup: on }]);
      assert.equal(existsSync(entry), on, entry);
      if (on) assert.match(readFileSync(entry, 'utf8'), /^\[Desktop Entry\]/m);
      await expectClean(page, problems);
      await page.close();
    }
  });

  it('a reconnect key changed while connected raises the notice after back; proxy mode does not', async () => {
    const { page, problems } = await openSettings();
    // After the back end's own status at start-up, which would replace the emitted connection.
    await startupStatusAnswered(page);
    await harness.emit('vpn:onStatus', {
      state: 'connected',
      detail: null,
      connectedAtMs: Date.now(),
      pauseStartedAtMs: null,
      pauseUntilMs: null,
      ts: Date.now(),
    });
    await page.getByRole('button', { name: 'Proxy mode System Proxy' }).click();
    await page.getByRole('button', { name: 'Save and go back' }).click();
    await page.getByRole('region', { name: 'Settings list' }).waitFor({ state: 'detached' });
    await page.waitForTimeout(200);
    assert.equal(await page.getByText('Reconnect Required').count(), 0);

    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('switch', { name: 'Ad Blocking' }).click();
    await page.getByRole('button', { name: 'Save and go back' }).click();
    await page.getByText('Reconnect Required').waitFor();
    await harness.emit('vpn:onStatus', { state: 'disconnected', detail: null, connectedAtMs: null, ts: Date.now() });
    await expectClean(page, problems);
    await page.close();
    await restoreDefaults();
  });

  it('the reset dialog works by keyboard and resets the working copy', async () => {
    await (async () => {
      const { page } = await openAppPage(browser, harness);
      await page.evaluate(() => window.app.settings.set({ privacyProtectionEnabled: true, usageRegion: 'iran' }));
      await page.close();
    })();
    for (const theme of ['dark', 'light']) {
      const { page, problems } = await openSettings({ colorScheme: theme });
      const sent = recordChannel(page, 'settings:set');
      await tabTo(page, 'Reset to defaults');
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: 'Reset Settings' });
      await dialog.waitFor();
      assert.equal(await focusedName(page), 'Cancel');
      await saveScreenshot(page, 'settings-reset-dialog', theme, 'en-US');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('switch', { name: 'Privacy Protection' }).getAttribute('aria-checked'), 'true');

      await page.getByRole('button', { name: 'Reset to defaults' }).focus();
      await page.keyboard.press('Space');
      await dialog.waitFor();
      await page.keyboard.press('Tab');
      assert.equal(await focusedName(page), 'Reset');
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('switch', { name: 'Privacy Protection' }).getAttribute('aria-checked'), 'false');
      assert.equal(await page.getByRole('button', { name: 'Usage region Mainland China' }).getAttribute('aria-pressed'), 'true');
      if (theme === 'light') {
        await page.getByRole('button', { name: 'Save and go back' }).click();
        await page.getByRole('region', { name: 'Settings list' }).waitFor({ state: 'detached' });
        assert.deepEqual(sent, [{ usageRegion: 'mainland-china', privacyProtectionEnabled: false }]);
      }
      await expectClean(page, problems);
      await page.close();
    }
  });

  it('keeps the switches, options and swatches at their sizes in both themes, with the one focus ring', async () => {
    for (const theme of ['dark', 'light']) {
      const { page, problems } = await openSettings({ colorScheme: theme });
      const sizes = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const track = document.querySelector('.settings-switch__track');
        const thumb = document.querySelector('.settings-switch__thumb');
        const options = [...document.querySelectorAll('.settings-option-button')].map((el) => box(el).height);
        const swatches = [...document.querySelectorAll('.settings-color-swatch')].map((el) => box(el).height);
        const fillBox = box(document.querySelector('.settings-color-swatch__fill'));
        const fill = { width: fillBox.width, height: fillBox.height };
        const flag = box(document.querySelector('.settings-option-flag'));
        const active = getComputedStyle(document.querySelector('.settings-option-button--active'));
        return {
          track: [box(track).width, box(track).height],
          thumb: [box(thumb).width, box(thumb).height],
          minOption: Math.min(...options),
          swatches: [...new Set(swatches)],
          swatchCount: swatches.length,
          fill: fill.width <= 46 && fill.height <= 46 && fill.width === fill.height,
          fillBox: fill,
          flag: [flag.width, flag.height],
          activeShadow: active.boxShadow !== 'none',
          dnsHeight: box(document.querySelector('.settings-dns-input')).height,
          gridGap: getComputedStyle(document.querySelector('.settings-color-grid')).columnGap,
          theme: document.documentElement.getAttribute('data-theme'),
        };
      });
      assert.deepEqual(sizes.track, [48, 28]);
      assert.deepEqual(sizes.thumb, [20, 20]);
      assert.ok(sizes.minOption >= 44, JSON.stringify(sizes));
      assert.deepEqual(sizes.swatches, [58]);
      assert.equal(sizes.swatchCount, 8);
      assert.equal(sizes.fill, true, JSON.stringify(sizes));
      assert.deepEqual(sizes.flag, [22, 16]);
      assert.equal(sizes.activeShadow, true, JSON.stringify(sizes));
      assert.equal(sizes.dnsHeight, 42);
      assert.equal(sizes.gridGap, '10px');
      assert.equal(sizes.theme, theme);

      // Keyboard focus on a switch draws its ring; on an option button the workspace's ring in the
      // theme's focus colour, and a pointer's focus none.
      await tabTo(page, 'Local Nodes');
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return [style.outlineStyle, style.outlineWidth, style.outlineOffset, document.activeElement.getAttribute('role')];
      });
      assert.deepEqual(ring, ['solid', '2px', '3px', 'switch']);
      await page.keyboard.press('Space');
      assert.equal(await page.getByRole('switch', { name: 'Local Nodes' }).getAttribute('aria-checked'), 'false');
      await page.keyboard.press('Space');
      await page.getByRole('button', { name: 'Proxy mode TUN' }).focus();
      const optionRing = await page.evaluate(() => {
        const probe = document.createElement('span');
        probe.style.color = 'var(--color-focus-ring)';
        document.body.append(probe);
        const token = getComputedStyle(probe).color;
        probe.remove();
        const style = getComputedStyle(document.activeElement);
        return { style: style.outlineStyle, width: style.outlineWidth, color: style.outlineColor, token };
      });
      assert.deepEqual(
        [optionRing.style, optionRing.width, optionRing.color],
        ['solid', '2px', optionRing.token],
        `${theme}: ${JSON.stringify(optionRing)}`,
      );
      await page.evaluate(() => document.activeElement.blur());
      // The chosen option again: a click that changes nothing.
      await page.locator('.settings-option-button--active').first().click();
      assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none');
      await page.evaluate(() => document.activeElement.blur());

      await regionFlagsShown(page);
      await saveScreenshot(page, 'settings-top', theme, 'en-US');
      await page.getByRole('region', { name: 'Settings list' }).evaluate((list) => {
        list.scrollTop = list.scrollHeight;
      });
      await page.getByText(/^Built at \d{4}\.\d{2}\.\d{2} \d{2}:\d{2}$/).waitFor();
      await saveScreenshot(page, 'settings-bottom', theme, 'en-US');
      await expectClean(page, problems);
      await page.close();
    }
  });

  it('draws the top, the bottom and the reset dialog in zh-CN and ru-RU in both themes', async () => {
    try {
      for (const theme of ['dark', 'light']) {
        for (const locale of ['zh-CN', 'ru-RU']) {
          const { page, problems } = await openAppPage(browser, harness, { colorScheme: theme });
          await setPreferences(page, { theme, language: locale });
          await page.reload();
          await page.getByRole('button', { name: textOf(locale, 'home.settings.aria'), exact: true }).click();
          const list = page.locator('.settings-screen .settings-list');
          await list.waitFor();
          await regionFlagsShown(page);
          await saveScreenshot(page, 'settings-top', theme, locale);
          await list.evaluate((el) => {
            el.scrollTop = el.scrollHeight;
          });
          await page.getByText(/\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}/).waitFor();
          await saveScreenshot(page, 'settings-bottom', theme, locale);
          await page.getByRole('button', { name: textOf(locale, 'settings.reset.aria') }).click();
          await page.getByRole('dialog', { name: textOf(locale, 'settings.reset.dialog.title') }).waitFor();
          await saveScreenshot(page, 'settings-reset-dialog', theme, locale);
          await page.keyboard.press('Escape');
          await page.getByRole('dialog').waitFor({ state: 'detached' });
          await expectClean(page, problems);
          await page.close();
        }
      }
    } finally {
      await restoreDefaults();
    }
  });
});
