// The user centre in Chromium against the real back end: the avatar from the fake avatar
// service, the signed-in links through the opener, the invite link on the clipboard, sign-out.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { EMAIL, PASSWORD, accountLoginAnswer } from './workspace.mjs';
import {
  expectClean,
  openAppPage,
  openWorkspaceView,
  saveScreenshot,
  setPreferences,
  startStack,
  stopStack,
  sweepAccessibility,
  textOf,
} from './harness.mjs';

let fakes;
let browser;
let harness;

before(async () => {
  ({ fakes, browser, harness } = await startStack());
  await fakes.answerSuccess('login', accountLoginAnswer());
});

after(() => stopStack({ fakes, browser, harness }));

const requestsOf = async (action) => (await fakes.requests()).filter((r) => r.action === action);

async function showUserCenter(page, locale = 'en-US') {
  await openWorkspaceView(page, textOf(locale, 'home.userCenter.aria'), { email: EMAIL, password: PASSWORD });
  await page.locator('.user-center-screen').waitFor();
}

// A signed-in page on the user centre.
async function openUserCenter(options) {
  const opened = await openAppPage(browser, harness, options);
  await showUserCenter(opened.page);
  return opened;
}

const LINKS = [
  ['Add funds in the browser', 'clientarea.php?action=addfunds'],
  ['Open the billing center in the browser', 'clientarea.php?action=invoices'],
  ['Open the ticket center in the browser', 'supporttickets.php'],
  ['Open the affiliate center in the browser', 'affiliates.php'],
];

describe('user centre', () => {
  it('shows the figures and the avatar service picture at the sizes of the design', async () => {
    const { page, problems } = await openUserCenter();
    const avatar = page.getByRole('img', { name: 'Avatar' });
    await avatar.waitFor();
    assert.match(await avatar.getAttribute('src'), /^data:image\/png;base64,/);
    assert.equal(await avatar.getAttribute('referrerpolicy'), 'no-referrer');
    assert.equal(await avatar.evaluate((img) => img.naturalWidth), 16);
    const [request] = await requestsOf('login');
    assert.ok(request, 'signed in at the service');
    assert.equal(await page.locator('.user-center-name').textContent(), 'Ann Lee');
    assert.equal(await page.locator('.user-center-client-id').textContent(), 'Client ID: 12');
    assert.equal(await page.locator('.user-center-balance .user-center-figure-value').textContent(), '12.50 USD');
    const sizes = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      return {
        avatar: [box('.user-center-avatar').width, box('.user-center-avatar').height, style('.user-center-avatar').borderRadius],
        avatarBackground: style('.user-center-avatar').backgroundImage,
        recharge: [box('.user-center-recharge').width, box('.user-center-recharge').height, style('.user-center-recharge').borderRadius],
        copy: box('.user-center-copy').width,
        centre: box('.user-center-affiliate-center').width,
        tile: style('.user-center-stat--accent').borderRadius,
        label: style('.user-center-stat-label').fontSize,
        card: [style('.user-center-balance').borderRadius, style('.user-center-balance').borderTopWidth],
        nameWrap: [style('.user-center-name').whiteSpace, style('.user-center-name').textOverflow],
      };
    });
    assert.deepEqual(sizes.avatar, [80, 80, '50%']);
    assert.match(sizes.avatarBackground, /linear-gradient/);
    assert.deepEqual(sizes.recharge, [96, 36, '10px']);
    // 96 wide at the least: a label longer than that widens its button rather than wrap.
    assert.equal(sizes.copy, 96);
    assert.ok(sizes.centre >= 96, String(sizes.centre));
    assert.equal(sizes.tile, '10px');
    assert.equal(sizes.label, '11px');
    assert.deepEqual(sizes.card, ['12px', '1px']);
    assert.deepEqual(sizes.nameWrap, ['nowrap', 'ellipsis']);
    await sweepAccessibility(page, {
      scope: '.user-center-screen',
      label: 'user centre',
      required: ['section[aria-label="Profile"]', 'section[aria-label="Balance"]', 'section[aria-label="Billing"]'],
    });
    await expectClean(page, problems);
    await page.close();
  });

  it('opens each signed-in link through the opener', async () => {
    const { page, problems } = await openUserCenter();
    for (const [name, path] of LINKS) {
      const link = `${fakes.mirror.replace(/\/mirror\/.*$/, '')}/dologin.php?goto=${encodeURIComponent(path)}`;
      await fakes.answerSuccess('getautoauth', { client_id: 12, access_token: 'token-1', autoauth_url: link, redirect_path: path });
      await fakes.clearRequests();
      const before = harness.openerCalls().length;
      await page.getByRole('button', { name, exact: true }).click();
      await page.waitForFunction(
        (wanted) => document.querySelector(`button[aria-label="${wanted}"]`)?.disabled === false,
        name,
      );
      const deadline = Date.now() + 5000;
      while (harness.openerCalls().length === before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.equal(harness.openerCalls().at(-1), link, name);
      const [request] = await requestsOf('getautoauth');
      assert.equal(request.headers['X-Redirect-Path'], path, name);
    }
    // A refusal shows its text in the error notice until dismissed.
    await fakes.answerError('getautoauth', 'invalid', 'no');
    await page.getByRole('button', { name: LINKS[0][0], exact: true }).click();
    const notice = page.getByRole('status', { name: 'Something Went Wrong' });
    await notice.waitFor();
    await saveScreenshot(page, 'user-center-link-error', 'dark', 'en-US');
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await notice.waitFor({ state: 'detached' });
    await expectClean(page, problems);
    await page.close();
  });

  it('copies the invite link to the clipboard', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
    const { page, problems } = await openUserCenter();
    const copy = page.locator('.user-center-copy');
    await copy.click();
    await page.waitForFunction(() => document.querySelector('.user-center-copy')?.textContent === 'Copied');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const prefix = fakes.mirror.replace(/\/mirror\/.*$/, '/aff?id=');
    assert.equal(copied, `${prefix}42`);
    await page.waitForFunction(() => document.querySelector('.user-center-copy')?.textContent === 'Copy Link', undefined, {
      timeout: 4000,
    });
    await expectClean(page, problems);
    await page.close();
  });

  it('signs out through the dialog and returns to the sign-in view', async () => {
    const { page, problems } = await openUserCenter();
    await page.getByRole('button', { name: 'Log out', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Log Out' });
    await dialog.waitFor();
    await sweepAccessibility(page, { scope: '.confirm-dialog', label: 'sign-out dialog' });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Log out', exact: true }).click();
    await dialog.getByRole('button', { name: 'Log Out', exact: true }).click();
    await page.getByRole('main', { name: 'Log in' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-app-focus')), 'login');
    await expectClean(page, problems);
    await page.close();
  });

  it('saves the screenshots of the view, its link error and its dialog in both themes and three languages', async () => {
    for (const theme of ['dark', 'light']) {
      for (const locale of ['en-US', 'zh-CN', 'ru-RU']) {
        const { page, problems } = await openAppPage(browser, harness, { colorScheme: theme });
        await setPreferences(page, { theme, language: locale });
        await page.reload();
        await showUserCenter(page, locale);
        await page.locator('.user-center-avatar-image').waitFor();
        await saveScreenshot(page, 'user-center', theme, locale);
        // A refused link shows the error notice.
        await fakes.answerError('getautoauth', 'invalid', 'no');
        await page.locator('.user-center-link').first().click();
        await page.locator('.notice-card').waitFor();
        await saveScreenshot(page, 'user-center-link-error', theme, locale);
        await page.locator('.notice-card-dismiss').click();
        await page.locator('.notice-card').waitFor({ state: 'detached' });
        await page.locator('.user-center-logout').click();
        await page.getByRole('dialog').waitFor();
        await saveScreenshot(page, 'user-center-logout-dialog', theme, locale);
        await expectClean(page, problems);
        await page.close();
      }
    }
    const { page } = await openAppPage(browser, harness);
    await setPreferences(page, { theme: 'system', language: 'en-US' });
    await page.close();
  });
});
