// The start-up, the session and the sign-in views in Chromium against the real back end, with
// the account service and the mirror faked on loopback and restarts on the same HOME.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  expectClean,
  focusedName,
  openAppPage,
  saveScreenshot,
  setPreferences,
  startHarness,
  startStack,
  stopStack,
  sweepAccessibility,
  tabTo,
  textOf,
} from './harness.mjs';
import { EMAIL, PASSWORD, loginAnswer, signedOutPage } from './workspace.mjs';

let fakes;
let browser;
let harness;

function versionAnswer(minVersion, latestVersion, downloadUrl) {
  return { data: { min_version: minVersion, latest_version: latestVersion, download_url: downloadUrl } };
}

before(async () => {
  ({ fakes, browser, harness } = await startStack());
});

after(() => stopStack({ fakes, browser, harness }));

// Every theme and language; en-US last in each theme, where the checks run.
const COMBINATIONS = [
  ['dark', 'zh-CN'],
  ['dark', 'ru-RU'],
  ['dark', 'en-US'],
  ['light', 'zh-CN'],
  ['light', 'ru-RU'],
  ['light', 'en-US'],
];

const requestsOf = async (action) => (await fakes.requests()).filter((r) => r.action === action);

describe('start-up', () => {
  it('shows the loading and the failed screen for a failing mirror, and Retry recovers', async () => {
    const fresh = await startHarness({ fakes });
    try {
      await fakes.setMirror({ status: 500, delayMs: 1500 });
      for (const [theme, locale] of COMBINATIONS) {
        const { page, problems } = await openAppPage(browser, fresh, { colorScheme: theme });
        // The settings are read once the configuration has come; until then the page speaks the
        // webview's preferred language and follows the system's scheme.
        await page.addInitScript((language) => {
          Object.defineProperty(navigator, 'language', { get: () => language });
        }, locale);
        await page.reload();
        await page.getByRole('status').getByText(textOf(locale, 'app.bootstrap.fetchingConfig')).waitFor();
        await saveScreenshot(page, 'bootstrap-loading', theme, locale);
        const retry = page.getByRole('button', { name: textOf(locale, 'app.bootstrap.retry') });
        await retry.waitFor();
        await saveScreenshot(page, 'bootstrap-failed', theme, locale);
        if (theme === 'dark' && locale === 'en-US') await sweepAccessibility(page, { label: 'failed start-up' });
        if (theme === 'light' && locale === 'en-US') {
          await fakes.setMirror({ status: 200 });
          await retry.focus();
          await page.keyboard.press('Enter');
          await page.getByRole('main', { name: 'Log in' }).waitFor();
        }
        await expectClean(page, problems);
        await page.close();
      }
    } finally {
      await fakes.setMirror({ status: 200 });
      await fresh.stop();
    }
  });
});

describe('sign-in', () => {
  it('shows a service error in its notice, working by keyboard', async () => {
    await fakes.answerError('login', 'invalid_credentials', 'Invalid login');
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('main', { name: 'Log in' }).waitFor();
    await tabTo(page, 'login-email');
    await page.keyboard.type(EMAIL);
    await page.keyboard.press('Tab');
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    const notice = page.getByRole('status', { name: 'Login Failed' });
    await notice.waitFor();
    assert.match(await notice.textContent(), /Incorrect email or password/);
    assert.equal(await page.getByLabel('Email', { exact: true }).getAttribute('aria-invalid'), 'true');
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await notice.waitFor({ state: 'detached' });
    await expectClean(page, problems);
    await page.close();
  });

  it('keeps the sign-in block at its sizes in a 400 by 720 window', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('main', { name: 'Log in' }).waitFor();
    const sizes = await page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      const shell = document.querySelector('.auth-screen__shell');
      const shellStyle = getComputedStyle(shell);
      const contentWidth = shell.clientWidth - parseFloat(shellStyle.paddingLeft) - parseFloat(shellStyle.paddingRight);
      return {
        input: box('#login-email').height,
        inputRadius: style('#login-email').borderRadius,
        inputPadding: style('#login-password').paddingRight,
        button: [style('.login-button').minWidth, style('.login-button').minHeight, style('.login-button').borderRadius],
        logo: box('.login-logo').width,
        logoExpected: Math.min(208, Math.max(132, contentWidth * 0.52)),
        toggle: [box('.auth-password-toggle').width, box('.auth-password-toggle').height],
        background: style('.login-screen').backgroundImage,
      };
    });
    assert.equal(sizes.input, 60);
    assert.equal(sizes.inputRadius, '12px');
    assert.equal(sizes.inputPadding, '62px');
    assert.deepEqual(sizes.button, ['190px', '58px', '12px']);
    assert.ok(Math.abs(sizes.logo - sizes.logoExpected) < 0.5, JSON.stringify(sizes));
    assert.deepEqual(sizes.toggle, [34, 34]);
    assert.match(sizes.background, /linear-gradient/);
    await expectClean(page, problems);
    await page.close();
  });

  it('reaches the workspace, remembers the e-mail, and a reload opens cached without a refresh', async () => {
    await fakes.answerSuccess('login', loginAnswer([], { products: [] }));
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByLabel('Email', { exact: true }).fill(EMAIL);
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.locator('.login-button').focus();
    await page.keyboard.press('Space');
    await page.getByRole('main', { name: 'Home' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-app-focus')), 'workspace');
    const identity = await page.evaluate(() => window.app.auth.getLoginIdentity());
    assert.equal(identity.data.email, EMAIL);
    const [login] = await requestsOf('login');
    assert.equal(login.headers['X-User-Email'], EMAIL);

    await fakes.clearRequests();
    await page.reload();
    await page.getByRole('main', { name: 'Home' }).waitFor();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    assert.deepEqual(await fakes.requests(), [], 'a reload asks the account service nothing');
    await expectClean(page, problems);
    await page.close();
  });

  it('runs the start-up chain once after a restart: due invoices, then the optional update', async () => {
    await fakes.answerSuccess('login', loginAnswer([], { products: [], dueInvoices: 2 }));
    const download = fakes.mirror.replace(/\/mirror\/.*$/, '/download/taloma.dmg');
    await fakes.answerSuccess('getversioncontrol', versionAnswer('1.0.0', '1.2.0', download));
    for (const [theme, locale] of COMBINATIONS) {
      const { page: settings } = await openAppPage(browser, harness);
      await setPreferences(settings, { theme, language: locale });
      await settings.close();
      await harness.restart();
      await fakes.clearRequests();
      const { page, problems } = await openAppPage(browser, harness);
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      await page.evaluate(() => document.fonts.ready);
      await saveScreenshot(page, 'due-invoices', theme, locale);
      if (locale === 'en-US') {
        assert.equal(await dialog.locator('.confirm-dialog-title').textContent(), 'Unpaid Invoices');
        assert.equal(await focusedName(page), 'Dismiss');
        const card = await dialog.evaluate((el) => {
          const style = getComputedStyle(el);
          return [style.borderRadius, style.maxWidth, style.paddingTop];
        });
        assert.deepEqual(card, ['14px', '420px', '22px']);
        await sweepAccessibility(page, { scope: '[role="dialog"]', label: 'due invoices dialog' });
      }
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: textOf(locale, 'versionControl.notice.optional.title') }).waitFor();
      await saveScreenshot(page, 'update-available', theme, locale);
      if (locale === 'en-US') {
        assert.equal(await focusedName(page), 'Dismiss');
        await page.keyboard.press('Enter');
        await dialog.waitFor({ state: 'detached' });
        // The chain ran once: one refresh (a login at the service), one version check.
        assert.equal((await requestsOf('login')).length, 1);
        assert.equal((await requestsOf('getversioncontrol')).length, 1);
        await page.reload();
        await page.getByRole('main', { name: 'Home' }).waitFor();
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
        assert.equal(await page.getByRole('dialog').count(), 0);
        assert.equal((await requestsOf('login')).length, 1);
      }
      await expectClean(page, problems);
      await page.close();
    }
  });

  it('blocks on a required update; its button hands only an https address to the opener', async () => {
    await fakes.answerSuccess('login', loginAnswer([], { products: [], dueInvoices: 1 }));
    const download = fakes.mirror.replace(/\/mirror\/.*$/, '/download/required.dmg');
    await fakes.answerSuccess('getversioncontrol', versionAnswer('9.0.0', '9.1.0', download));
    for (const [theme, locale] of COMBINATIONS) {
      const { page: settings } = await openAppPage(browser, harness);
      await setPreferences(settings, { theme, language: locale });
      await settings.close();
      await harness.restart();
      const { page, problems } = await openAppPage(browser, harness);
      const button = page.locator('.confirm-dialog-button--confirm');
      await button.waitFor();
      await saveScreenshot(page, 'required-update', theme, locale);
      if (theme === 'dark' && locale === 'en-US') {
        assert.equal(await page.getByRole('dialog').getAttribute('aria-modal'), 'true');
        assert.equal(await focusedName(page), 'Download Update');
        await page.keyboard.press('Escape');
        await page.mouse.click(5, 700);
        assert.equal(await page.getByRole('dialog', { name: 'Update Required' }).count(), 1);
        // The click on the mask took the focus; the button is the only control to come back to.
        await page.keyboard.press('Tab');
        assert.equal(await focusedName(page), 'Download Update');
        await page.keyboard.press('Space');
        await page.waitForFunction(() => !document.querySelector('.confirm-dialog-button--confirm')?.disabled);
        for (let i = 0; i < 50 && harness.openerCalls().length === 0; i += 1) await page.waitForTimeout(100);
        assert.deepEqual(harness.openerCalls(), [download]);
        assert.equal(await page.getByRole('dialog', { name: 'Update Required' }).count(), 1);
      }
      await expectClean(page, problems);
      await page.close();
    }

    // A download address that is not https never reaches the opener.
    await fakes.answerSuccess('getversioncontrol', versionAnswer('9.0.0', '9.1.0', 'file:///etc/passwd'));
    await harness.restart();
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('dialog', { name: 'Unpaid Invoices' }).waitFor();
    const button = page.locator('.confirm-dialog-button--confirm');
    if ((await button.count()) > 0) await button.click();
    await page.waitForTimeout(300);
    assert.deepEqual(harness.openerCalls(), [download]);
    await expectClean(page, problems);
    await page.close();
  });

  it('signs out when the service refuses the refresh, keeping the e-mail', async () => {
    const { page: settings } = await openAppPage(browser, harness);
    await setPreferences(settings, { theme: 'dark', language: 'en-US' });
    await settings.close();
    await fakes.answerError('login', 'invalid_credentials', 'Invalid login');
    await harness.restart();
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('main', { name: 'Log in' }).waitFor();
    await page.waitForFunction((email) => document.querySelector('#login-email')?.value === email, EMAIL);
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
    assert.equal(await page.getByRole('status', { name: 'Something Went Wrong' }).count(), 0);
    const summary = await page.evaluate(() => window.app.auth.getSessionSummary());
    assert.equal(summary.data, null);
    await expectClean(page, problems);
    await page.close();
  });

  it('prefills the sign-in after a registration, and only the e-mail after a reset', async () => {
    await fakes.answerSuccess('signup', { client_id: 5, email: 'new@example.com' });
    await fakes.answerSuccess('resetpassword');
    const { page, problems } = await signedOutPage(browser, harness);
    await tabTo(page, 'Create an account');
    await page.keyboard.press('Enter');
    await page.getByRole('main', { name: 'Create an account' }).waitFor();
    await tabTo(page, 'register-firstName');
    for (const value of ['Nia', 'Lee', 'new@example.com', 'pass-word']) {
      await page.keyboard.type(value);
      await page.keyboard.press('Tab');
      // Past the visibility toggle of a password field.
      if (value === 'pass-word') await page.keyboard.press('Tab');
    }
    await page.keyboard.type('pass-word');
    await page.keyboard.press('Enter');
    await page.getByRole('main', { name: 'Log in' }).waitFor();
    assert.equal(await page.getByLabel('Email', { exact: true }).inputValue(), 'new@example.com');
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), 'pass-word');
    const [signup] = await requestsOf('signup');
    assert.equal(signup.headers['X-User-Firstname'], 'Nia');

    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByRole('main', { name: 'Reset password' }).waitFor();
    await page.getByLabel('Email', { exact: true }).fill('reset@example.com');
    await page.getByRole('button', { name: 'Send Reset Link' }).click();
    await page.getByRole('heading', { name: 'Check Your Email' }).waitFor();
    await page.getByRole('button', { name: 'Back to login' }).focus();
    await page.keyboard.press('Space');
    await page.getByRole('main', { name: 'Log in' }).waitFor();
    assert.equal(await page.getByLabel('Email', { exact: true }).inputValue(), 'reset@example.com');
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
    await expectClean(page, problems);
    await page.close();
  });

  it('draws the sign-in views in both themes and three languages', async () => {
    await fakes.answerSuccess('resetpassword');
    await fakes.answerError('login', 'invalid_credentials', 'Invalid login');
    for (const locale of ['en-US', 'zh-CN', 'ru-RU']) {
      for (const theme of ['dark', 'light']) {
        const { page, problems } = await signedOutPage(browser, harness);
        await setPreferences(page, { theme, language: locale });
        await page.reload();
        await page.emulateMedia({ reducedMotion: 'reduce' });
        await page.locator('.login-screen').waitFor();
        await page.waitForFunction((lang) => document.documentElement.lang === lang, locale);
        // The accessibility sweep of each state, once.
        const sweep = (label, options = {}) =>
          locale === 'en-US' && theme === 'dark' ? sweepAccessibility(page, { label, ...options }) : undefined;
        await saveScreenshot(page, 'login', theme, locale);
        await sweep('sign-in', { scope: '.login-screen', required: ['main[aria-label="Log in"]'] });
        await page.locator('#login-email').fill('ann@example.com');
        await page.locator('#login-password').fill('wrong-1');
        await page.locator('.login-button').click();
        await page.locator('.notice-card').waitFor();
        await saveScreenshot(page, 'login-error-notice', theme, locale);
        await page.locator('.notice-card-dismiss').click();
        await page.locator('.notice-card').waitFor({ state: 'detached' });
        await page.locator('.login-register-button').click();
        await page.locator('.register-screen').waitFor();
        await page.locator('.register-submit-button').click();
        await saveScreenshot(page, 'register-errors', theme, locale);
        await sweep('registration errors', {
          scope: '.register-screen',
          required: ['#register-firstName[aria-invalid="true"]', '#register-email[aria-invalid="true"]'],
        });
        await page.locator('.auth-back-button').click();
        await page.locator('.login-forgot-button').click();
        await page.locator('.forgot-password-screen').waitFor();
        await saveScreenshot(page, 'forgot-password', theme, locale);
        await sweep('password reset', { scope: '.forgot-password-screen' });
        await page.locator('#forgot-password-email').fill('ann@example.com');
        await page.locator('.forgot-password-screen .login-button').click();
        await page.locator('.auth-icon-badge--success').waitFor();
        await saveScreenshot(page, 'reset-success', theme, locale);
        await sweep('reset sent', { scope: '.forgot-password-screen' });
        await expectClean(page, problems);
        await page.close();
      }
    }
  });
});
