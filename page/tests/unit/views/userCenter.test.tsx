import { act, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storeRuntimeAppConfig } from '../../../src/app/runtimeConfig';
import { I18nProvider } from '../../../src/i18n/I18nProvider';
import type { SessionUser } from '../../../src/session/normalizeSession';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { avatarSource } from '../../../src/views/userCenter/userCenterValues';
import { UserCenterScreen } from '../../../src/views/userCenter/UserCenterScreen';
import { settlePage as settle } from '../settle';
import { fail, ok, removeShell, RUNTIME_CONFIG, ScriptedShell, type Answer } from '../scriptedShell';

function Providers({ children }: { children: ReactNode }) {
  return (
    <SettingsProvider>
      <I18nProvider>{children}</I18nProvider>
    </SettingsProvider>
  );
}

const USER: SessionUser = {
  name: ' Ann Lee ',
  email: 'ann@example.com',
  clientId: 12.9,
  balance: 5,
  currency: 'USD',
  numDueInvoices: -3,
  numOverdueInvoices: 2.7,
  numActiveTickets: 1,
  affiliateId: 42,
  affiliateBalance: 1.5,
  affiliateVisitors: 7,
};

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

beforeEach(() => {
  storeRuntimeAppConfig({ ...RUNTIME_CONFIG });
});

afterEach(() => {
  removeShell();
  storeRuntimeAppConfig(null);
  delete (window as { isSecureContext?: boolean }).isSecureContext;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function renderCenter(user: SessionUser | null, scripts: Record<string, Answer> = {}) {
  const shell = new ScriptedShell({ 'app:getAvatar': ok({ dataUrl: null, url: '' }), ...scripts });
  const onLogout = vi.fn(async () => {});
  const view = render(
    <Providers>
      <UserCenterScreen user={user} onLogout={onLogout} onBack={vi.fn()} />
    </Providers>,
  );
  await settle();
  return { shell, onLogout, view };
}

const text = (selector: string) => document.querySelector(selector)?.textContent;

describe('avatar source', () => {
  it.each([
    [{ dataUrl: PNG, url: 'https://a.example/x' }, PNG],
    [{ dataUrl: null, url: ' https://a.example/x ' }, 'https://a.example/x'],
    [{ dataUrl: 'data:text/html;base64,PHNjcmlwdD4=', url: '' }, null],
    [{ dataUrl: 'javascript:alert(1)', url: 'http://a.example/y' }, 'http://a.example/y'],
    [{ dataUrl: null, url: 'javascript:alert(1)' }, null],
    [{ dataUrl: null, url: '/avatar?s=200' }, null],
    [{ dataUrl: null, url: 'file:///etc/passwd' }, null],
    [{ dataUrl: null, url: '   ' }, null],
    [null, null],
  ])('%j gives %j', (reply, source) => {
    expect(avatarSource(reply)).toBe(source);
  });
});

describe('UserCenterScreen', () => {
  it('shows the figures with their fallbacks', async () => {
    await renderCenter(USER);
    expect(text('.user-center-name')).toBe('Ann Lee');
    expect(text('.user-center-client-id')).toBe('Client ID: 12');
    expect(text('.user-center-balance .user-center-figure-value')).toBe('5.00 USD');
    expect([...document.querySelectorAll('.user-center-billing .user-center-count')].map((n) => n.textContent)).toEqual([
      '0',
      '2',
    ]);
    expect(text('.user-center-ticket .user-center-count')).toBe('1');
    expect(text('.user-center-stat--info .user-center-stat-value')).toBe('1.50 USD');
  });

  it('without name and e-mail shows "U" and the fallbacks, and asks for no avatar', async () => {
    const { shell } = await renderCenter({ clientId: 0, balance: '5', numDueInvoices: '2', affiliateId: 0 });
    expect(text('.user-center-avatar-initial')).toBe('U');
    expect(text('.user-center-name')).toBe('Unnamed user');
    expect(text('.user-center-email')).toBe('No email linked');
    expect(text('.user-center-client-id')).toBe('Client ID: --');
    expect(text('.user-center-balance .user-center-figure-value')).toBe('-- -');
    expect(text('.user-center-billing .user-center-count')).toBe('--');
    expect(shell.callsOf('app:getAvatar')).toHaveLength(0);
    // No affiliate id: no invite link, so no copy.
    expect((screen.getByRole('button', { name: 'Copy Link' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('asks for the avatar by e-mail and shows the inline picture without a referrer', async () => {
    const { shell } = await renderCenter(USER, { 'app:getAvatar': ok({ dataUrl: PNG, url: 'https://a.example/x' }) });
    expect(shell.callsOf('app:getAvatar').map((call) => call.payload)).toEqual([{ email: 'ann@example.com', size: 200 }]);
    const image = screen.getByRole('img', { name: 'Avatar' }) as HTMLImageElement;
    expect(image.getAttribute('src')).toBe(PNG);
    expect(image.getAttribute('referrerpolicy')).toBe('no-referrer');
  });

  it('loads a null dataUrl from its url, and shows the letter once that fails', async () => {
    await renderCenter(USER, { 'app:getAvatar': ok({ dataUrl: null, url: 'https://a.example/x' }) });
    const image = screen.getByRole('img', { name: 'Avatar' });
    expect(image.getAttribute('src')).toBe('https://a.example/x');
    fireEvent.error(image);
    expect(screen.queryByRole('img')).toBeNull();
    expect(text('.user-center-avatar-initial')).toBe('A');
  });

  it.each([
    ['a refused reply', fail('APP_AVATAR_FAILED')],
    ['a thrown call', 'reject' as const],
    ['an unsafe url', ok({ dataUrl: null, url: 'javascript:alert(1)' })],
  ])('shows the letter for %s', async (_, answer) => {
    await renderCenter({ email: 'zed@example.com' }, { 'app:getAvatar': answer });
    expect(screen.queryByRole('img')).toBeNull();
    expect(text('.user-center-avatar-initial')).toBe('Z');
  });

  it('drops an avatar reply that arrives after the e-mail changed', async () => {
    const { shell, view } = await renderCenter(USER, { 'app:getAvatar': 'pending' });
    view.rerender(
      <Providers>
        <UserCenterScreen user={{ ...USER, email: 'bo@example.com' }} onLogout={vi.fn()} onBack={vi.fn()} />
      </Providers>,
    );
    await settle();
    await act(async () => shell.release('app:getAvatar', ok({ dataUrl: PNG, url: '' })));
    await settle();
    expect(screen.queryByRole('img')).toBeNull();
    await act(async () => shell.release('app:getAvatar', ok({ dataUrl: null, url: 'https://a.example/bo' })));
    await settle();
    expect(screen.getByRole('img').getAttribute('src')).toBe('https://a.example/bo');
  });

  it('sends one request for two quick presses of one button, and two for two buttons', async () => {
    const { shell } = await renderCenter(USER, { 'auth:getAutoAuth': 'pending' });
    const recharge = screen.getByRole('button', { name: 'Add funds in the browser' });
    act(() => recharge.click());
    act(() => recharge.click());
    const loading = screen.getByRole('button', { name: 'Opening the add funds page' }) as HTMLButtonElement;
    expect(loading.disabled).toBe(true);
    expect(loading.querySelector('.loading-spinner')).not.toBeNull();
    act(() => screen.getByRole('button', { name: 'Open the billing center in the browser' }).click());
    act(() => screen.getByRole('button', { name: 'Open the ticket center in the browser' }).click());
    act(() => screen.getByRole('button', { name: 'Open the affiliate center in the browser' }).click());
    expect(shell.callsOf('auth:getAutoAuth').map((call) => call.payload)).toEqual([
      { redirectPath: 'clientarea.php?action=addfunds' },
      { redirectPath: 'clientarea.php?action=invoices' },
      { redirectPath: 'supporttickets.php' },
      { redirectPath: 'affiliates.php' },
    ]);
    await act(async () => shell.release('auth:getAutoAuth', fail('AUTH_REAUTH_REQUIRED')));
    await settle();
    expect(screen.getByRole('status', { name: 'Something Went Wrong' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Add funds in the browser' }) as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByRole('button', { name: 'Opening the billing center' }) as HTMLButtonElement).disabled).toBe(true);
    act(() => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(screen.queryByRole('status', { name: 'Something Went Wrong' })).toBeNull();
  });

  it('keeps "copied" for 1600 ms after the second of two copies', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    Object.defineProperty(window, 'isSecureContext', { value: true, configurable: true });
    await renderCenter(USER);
    vi.useFakeTimers();
    const press = async () => {
      await act(async () => {
        (document.querySelector('.user-center-copy') as HTMLButtonElement).click();
        await Promise.resolve();
      });
    };
    await press();
    expect(writeText).toHaveBeenCalledWith('https://home.example/aff?id=42');
    expect(text('.user-center-copy')).toBe('Copied');
    act(() => vi.advanceTimersByTime(1000));
    await press();
    act(() => vi.advanceTimersByTime(1500));
    expect(text('.user-center-copy')).toBe('Copied');
    act(() => vi.advanceTimersByTime(100));
    expect(text('.user-center-copy')).toBe('Copy Link');
    delete (navigator as { clipboard?: unknown }).clipboard;
  });

  it('falls back to the copy command on a hidden read-only text area, and says when that fails', async () => {
    Object.defineProperty(window, 'isSecureContext', { value: false, configurable: true });
    const seen: Array<{ value: string; readOnly: boolean; position: string }> = [];
    const exec = vi.fn(() => {
      const area = document.querySelector('textarea') as HTMLTextAreaElement;
      seen.push({ value: area.value, readOnly: area.readOnly, position: area.style.position });
      return seen.length === 1;
    });
    Object.defineProperty(document, 'execCommand', { value: exec, configurable: true });
    await renderCenter(USER);
    const button = () => document.querySelector('.user-center-copy') as HTMLButtonElement;
    await act(async () => button().click());
    expect(button().textContent).toBe('Copied');
    expect(seen).toEqual([{ value: 'https://home.example/aff?id=42', readOnly: true, position: 'fixed' }]);
    expect(document.querySelector('textarea')).toBeNull();
    await act(async () => button().click());
    expect(button().textContent).toBe('Copy Failed');
    expect(button().getAttribute('aria-label')).toBe('Copy Failed');
  });

  it('signs out through the dialog, which cannot be cancelled meanwhile', async () => {
    let finish = () => {};
    const onLogout = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    new ScriptedShell({ 'app:getAvatar': ok({ dataUrl: null, url: '' }) });
    render(
      <Providers>
        <UserCenterScreen user={USER} onLogout={onLogout} onBack={vi.fn()} />
      </Providers>,
    );
    await settle();
    act(() => screen.getByRole('button', { name: 'Log out' }).click());
    const dialog = screen.getByRole('dialog', { name: 'Log Out' });
    expect(dialog.textContent).toContain('Are you sure you want to log out?');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => screen.getByRole('button', { name: 'Log out' }).click());
    act(() => screen.getByRole('button', { name: 'Log Out' }).click());
    act(() => screen.getByRole('button', { name: 'Logging out…' }).click());
    expect(onLogout).toHaveBeenCalledTimes(1);
    expect((screen.getByRole('button', { name: 'Logging out' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();
    await act(async () => finish());
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('button', { name: 'Log out' })).toBeTruthy();
  });
});
