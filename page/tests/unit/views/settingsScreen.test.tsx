import { act, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storeRuntimeAppConfig } from '../../../src/app/runtimeConfig';
import type { UserSettings } from '../../../src/config/validateSettingsDefaults';
import { I18nProvider } from '../../../src/i18n/I18nProvider';
import type { Locale } from '../../../src/i18n/locale';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { formatBuildTime, settingsChangeSet } from '../../../src/views/SettingsScreen/settingsChanges';
import { SettingsScreen } from '../../../src/views/SettingsScreen/SettingsScreen';
import { settlePage as settle } from '../settle';
import { fail, ok, removeShell, RUNTIME_CONFIG, ScriptedShell } from '../scriptedShell';
import { settingsRecord } from '../settings/settingsRecord';
import { renderApp } from '../app/renderApp';

// Long enough for a machine under load; the wait ends as soon as the view is there.
const WAIT = { timeout: 10_000 };

function Providers({ children }: { children: ReactNode }) {
  return (
    <SettingsProvider>
      <I18nProvider>{children}</I18nProvider>
    </SettingsProvider>
  );
}

const click = (name: string) => act(() => screen.getByRole('button', { name }).click());
const toggle = (name: string) => act(() => screen.getByRole('switch', { name }).click());

// A back end that answers "settings:set" with the stored record merged with the change.
function settingsBackEnd(stored: UserSettings, scripts: ConstructorParameters<typeof ScriptedShell>[0] = {}) {
  return new ScriptedShell({
    'settings:get': ok(stored),
    'settings:set': (patch) => ok({ ...stored, ...(patch as Partial<UserSettings>) }),
    ...scripts,
  });
}

async function renderSettings(stored: UserSettings = settingsRecord(), scripts = {}) {
  const shell = settingsBackEnd(stored, scripts);
  const onBack = vi.fn();
  render(
    <Providers>
      <SettingsScreen onBack={onBack} buildTime="2026-10-21T10:20:12.687Z" />
    </Providers>,
  );
  await settle();
  return { shell, onBack };
}

async function leave() {
  click('Save and go back');
  await settle();
}

const sent = (shell: ScriptedShell) => shell.callsOf('settings:set').map((call) => call.payload);

beforeEach(() => storeRuntimeAppConfig({ ...RUNTIME_CONFIG }));

afterEach(() => {
  removeShell();
  storeRuntimeAppConfig(null);
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-theme-preference');
  document.documentElement.removeAttribute('data-app-focus');
});

describe('settingsChangeSet', () => {
  it.each<[string, Partial<UserSettings>, Partial<UserSettings>]>([
    ['a padded DNS host is sent trimmed', { secureDns: ' 1.1.1.1 ' }, { secureDns: '1.1.1.1' }],
    ['blanks alone are no change', { secureDns: '   ' }, {}],
    ['only the colour', { themeColor: 'color3' }, { themeColor: 'color3' }],
    ['two fields', { proxyMode: 'system-proxy', autoConnect: true }, { proxyMode: 'system-proxy', autoConnect: true }],
  ])('%s', (_, working, changes) => {
    expect(settingsChangeSet(settingsRecord(working), settingsRecord())).toEqual(changes);
  });
});

describe('formatBuildTime', () => {
  it.each<Locale>(['en-US', 'zh-CN', 'ru-RU'])('shows the UTC minute in %s', (locale) => {
    expect(formatBuildTime('2026-10-21T10:20:12.687Z', locale)).toBe('2026.10.21 10:20');
  });

  it('shows a text that is not a date as it is', () => {
    expect(formatBuildTime('unknown', 'en-US')).toBe('unknown');
  });
});

describe('SettingsScreen', () => {
  it('sends only what changed on back, and nothing when a value was switched back', async () => {
    const { shell, onBack } = await renderSettings();
    click('Choose Amber theme');
    toggle('Auto Connect');
    toggle('Auto Connect');
    await leave();
    expect(sent(shell)).toEqual([{ themeColor: 'color3' }]);
    expect(onBack).toHaveBeenCalledWith({ reconnectRequired: false });

    const second = await renderSecond();
    toggle('Ad Blocking');
    toggle('Ad Blocking');
    await leave();
    expect(sent(second.shell)).toEqual([]);
    expect(second.onBack).toHaveBeenCalledWith({ reconnectRequired: false });
  });

  it.each<[string, () => void, Partial<UserSettings>, boolean]>([
    ['proxy mode', () => click('Proxy mode System Proxy'), { proxyMode: 'system-proxy' }, false],
    ['ad blocking', () => toggle('Ad Blocking'), { adBlockPrimaryEnabled: true }, true],
    ['usage region', () => click('Usage region Russia'), { usageRegion: 'russia' }, true],
    ['secure DNS', () => typeDns(' 1.1.1.1 '), { secureDns: '1.1.1.1' }, true],
  ])('a change of %s asks for a reconnect only when the tunnel needs it', async (_, act, changes, reconnect) => {
    const { shell, onBack } = await renderSettings();
    act();
    await leave();
    expect(sent(shell)).toEqual([changes]);
    expect(onBack).toHaveBeenCalledWith({ reconnectRequired: reconnect });
  });

  it('blanks typed into an empty DNS field save nothing', async () => {
    const { shell, onBack } = await renderSettings();
    typeDns('   ');
    await leave();
    expect(sent(shell)).toEqual([]);
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it('disables local nodes for region Other with its description, and enables them again', async () => {
    await renderSettings();
    const localNodes = () => screen.getByRole('switch', { name: 'Local Nodes' }) as HTMLButtonElement;
    expect(localNodes().disabled).toBe(false);
    click('Usage region Other');
    expect(localNodes().disabled).toBe(true);
    expect(localNodes().getAttribute('aria-describedby')).toBeTruthy();
    const description = document.getElementById(localNodes().getAttribute('aria-describedby')!);
    expect(description?.textContent).toBe('Not available while the usage region is Other');
    act(() => localNodes().click());
    expect(localNodes().getAttribute('aria-checked')).toBe('true');
    click('Usage region Iran');
    expect(localNodes().disabled).toBe(false);
  });

  it('reset then back sends exactly the fields that differ from the defaults', async () => {
    const stored = settingsRecord({ launchOnStartup: true, proxyMode: 'system-proxy', language: 'en-US', secureDns: 'dns.example' });
    const { shell, onBack } = await renderSettings(stored);
    click('Reset to defaults');
    const dialog = screen.getByRole('dialog', { name: 'Reset Settings' });
    expect(dialog.textContent).toContain('Every setting will return to its default value.');
    expect(document.activeElement?.textContent).toBe('Cancel');
    act(() => screen.getByRole('button', { name: 'Reset' }).click());
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sent(shell)).toEqual([]);
    await leave();
    expect(sent(shell)).toEqual([{ launchOnStartup: false, proxyMode: 'tun', secureDns: '' }]);
    expect(onBack).toHaveBeenCalledWith({ reconnectRequired: true });
  });

  it('shows the Discord card only with an application id', async () => {
    await renderSettings();
    expect(screen.queryByRole('switch', { name: 'Discord Status' })).toBeNull();
    removeShell();
    document.body.innerHTML = '';
    storeRuntimeAppConfig({ ...RUNTIME_CONFIG, discordApplicationId: ' 1234 ' });
    await renderSettings();
    expect(screen.getByRole('switch', { name: 'Discord Status' }).getAttribute('aria-checked')).toBe('true');
  });

  it('previews language and theme at once and shows the build time in every locale', async () => {
    await renderSettings(settingsRecord({ theme: 'dark' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    click('Appearance mode Light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(screen.getByText('Built at 2026.10.21 10:20')).toBeTruthy();
    click('Language Русский');
    await vi.waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Настройки'), WAIT);
    expect(document.documentElement.getAttribute('lang')).toBe('ru-RU');
    expect(screen.getByText(/2026\.10\.21 10:20/)).toBeTruthy();
    click('Язык: 中文');
    await vi.waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('设置'), WAIT);
    expect(screen.getByText(/2026\.10\.21 10:20/)).toBeTruthy();
  });

  it('a failed save keeps the view and the edit, and back again retries', async () => {
    const { shell, onBack } = await renderSettings(settingsRecord(), {
      'settings:set': fail('AUTOSTART_WRITE_FAILED', 'Could not write the autostart entry'),
    });
    toggle('Launch on Startup');
    await leave();
    expect(onBack).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toContain('Could not write the autostart entry');
    expect(screen.getByRole('switch', { name: 'Launch on Startup' }).getAttribute('aria-checked')).toBe('true');
    shell.script('settings:set', (patch) => ok(settingsRecord(patch as Partial<UserSettings>)));
    await leave();
    expect(sent(shell)).toEqual([{ launchOnStartup: true }, { launchOnStartup: true }]);
    expect(onBack).toHaveBeenCalledWith({ reconnectRequired: false });
  });

  it('a failed load offers Retry, disables reset and leaves without saving', async () => {
    const { shell, onBack } = await renderSettings(settingsRecord(), { 'settings:get': 'reject' });
    expect(screen.getByText('Failed to load the settings. Please try again')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Reset to defaults' }) as HTMLButtonElement).disabled).toBe(true);
    shell.script('settings:get', ok(settingsRecord()));
    click('Retry');
    await settle();
    expect(screen.getByRole('region', { name: 'Settings list' })).toBeTruthy();
    shell.script('settings:get', 'reject');
    await leave();
    expect(sent(shell)).toEqual([]);
    expect(onBack).toHaveBeenCalledWith({ reconnectRequired: false });
  });
});

function typeDns(value: string) {
  fireEvent.change(screen.getByLabelText('Secure DNS server address'), { target: { value } });
}

async function renderSecond() {
  removeShell();
  document.body.innerHTML = '';
  return renderSettings();
}

describe('the view switch and the reconnect notice', () => {
  const SUMMARY = { user: { email: 'ann@example.com' }, purchasableProducts: [], serverTimezone: 'UTC', packagesHash: 'h' };

  it.each([
    ['connected', 'ad blocking', 'Ad Blocking', true],
    ['connected', 'proxy mode', 'Proxy mode System Proxy', false],
    ['disconnected', 'ad blocking', 'Ad Blocking', false],
  ])('while %s a change of %s raises the notice: %s', async (state, _, control, raised) => {
    settingsBackEnd(settingsRecord(), {
      'auth:getSessionSummary': ok(SUMMARY),
      'auth:getSessionPackages': ok({ packages: [] }),
      'vpn:getStatus': ok({ state }),
    });
    renderApp();
    await settle();
    click('Settings');
    await settle();
    const target = screen.queryByRole('switch', { name: control }) ?? screen.getByRole('button', { name: control });
    act(() => target.click());
    await leave();
    expect(screen.queryByRole('region', { name: 'Settings list' })).toBeNull();
    expect(screen.queryAllByText('Reconnect Required')).toHaveLength(raised ? 1 : 0);
  });
});
