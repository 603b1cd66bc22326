import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installAppBridge } from '../../../src/bridge/createAppBridge';
import type { UserSettings } from '../../../src/config/validateSettingsDefaults';
import { SettingsProvider, useSettings, type SettingsContextValue } from '../../../src/settings/SettingsProvider';
import { FakeShell, flushPromises } from '../fakeShell';
import { settingsRecord } from './settingsRecord';

let shell: FakeShell;
let seen: SettingsContextValue;

function Probe() {
  seen = useSettings();
  return <p data-testid="theme">{seen.settings?.theme ?? 'none'}</p>;
}

beforeEach(() => {
  shell = new FakeShell();
  window.__WEVRA_INTERNALS__ = shell.internals;
  installAppBridge(window);
});

afterEach(() => {
  delete window.app;
  delete window.__WEVRA_INTERNALS__;
  vi.restoreAllMocks();
});

describe('SettingsProvider', () => {
  it('reads nothing by itself, then reads and writes over the settings channels', async () => {
    render(
      <SettingsProvider>
        <Probe />
      </SettingsProvider>,
    );
    await act(flushPromises);
    expect(shell.channelCalls('settings:get')).toHaveLength(0);
    expect(seen.hasLoaded).toBe(false);

    let read!: Promise<unknown>;
    act(() => {
      read = seen.getSettings();
    });
    await act(flushPromises);
    expect(shell.lastChannelCall('settings:get').args).toEqual({ request: { channel: 'settings:get' } });
    await act(async () => {
      shell.lastChannelCall('settings:get').resolve({ ok: true, data: settingsRecord(), error: null });
      await read;
    });
    expect(screen.getByTestId('theme').textContent).toBe('system');
    expect(seen.initialReadThrew).toBe(false);

    const saved: UserSettings = settingsRecord({ theme: 'light', secureDns: '1.1.1.1' });
    let write!: Promise<unknown>;
    act(() => {
      write = seen.updateSettings({ theme: 'light' });
    });
    expect(shell.lastChannelCall('settings:set').args).toEqual({
      request: { channel: 'settings:set', payload: { theme: 'light' } },
    });
    await act(async () => {
      shell.lastChannelCall('settings:set').resolve({ ok: true, data: saved, error: null });
      await write;
    });
    expect(screen.getByTestId('theme').textContent).toBe('light');
    expect(seen.settings).toEqual(saved);
  });

  it('takes a read outside the shell as a rejected first read', async () => {
    delete window.app;
    render(
      <SettingsProvider>
        <Probe />
      </SettingsProvider>,
    );
    let outcome!: Promise<unknown>;
    act(() => {
      outcome = seen.refreshSettings();
    });
    await act(async () => {
      await expect(outcome).rejects.toThrow('window.app');
    });
    expect(seen.settings).toBeNull();
    expect(seen.initialReadThrew).toBe(true);
  });

  it('refuses to be used outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useSettings())).toThrow(
      new Error('useSettings must be used within SettingsProvider'),
    );
  });
});
