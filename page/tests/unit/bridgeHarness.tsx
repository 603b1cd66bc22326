import { act } from '@testing-library/react';
import type { ReactNode } from 'react';
import type { RemoteAppConfig } from '../../src/app/runtimeConfig';
import { installAppBridge, type AppError, type IpcInvokeResponse } from '../../src/bridge/createAppBridge';
import type { UserSettings } from '../../src/config/validateSettingsDefaults';
import { I18nProvider } from '../../src/i18n/I18nProvider';
import { SettingsProvider, type SettingsContextValue } from '../../src/settings/SettingsProvider';
import { FakeShell, flushPromises } from './fakeShell';

type Call = FakeShell['calls'][number];

// A fake shell behind a real bridge on window.app.
export function installShell(): FakeShell {
  const shell = new FakeShell();
  window.__WEVRA_INTERNALS__ = shell.internals;
  window.__WEVRA_EVENT_PLUGIN_INTERNALS__ = shell.eventInternals;
  installAppBridge(window);
  return shell;
}

export function removeShell(): void {
  delete window.app;
  delete window.__WEVRA_INTERNALS__;
  delete window.__WEVRA_EVENT_PLUGIN_INTERNALS__;
}

export function ok<T>(data: T): IpcInvokeResponse<T> {
  return { ok: true, data, error: null };
}

export function failed(code: string, message = `${code} message`): IpcInvokeResponse<null> {
  const error: AppError = { code, message };
  return { ok: false, data: null, error };
}

export function payloadOf(call: Call): unknown {
  return (call.args?.request as { payload?: unknown } | undefined)?.payload;
}

// Settles one call and lets the page run everything that follows from it.
export async function answer(call: Call, reply: unknown): Promise<void> {
  await act(async () => {
    call.resolve(reply);
    await flushPromises();
  });
}

export async function reject(call: Call, error: unknown = new Error('shell refused')): Promise<void> {
  await act(async () => {
    call.reject(error);
    await flushPromises();
  });
}

// Delivers an event to every handler the page registered for the channel; the bridge itself
// drops those whose subscription was cancelled.
export async function emit(shell: FakeShell, channel: string, payload: unknown): Promise<void> {
  await act(async () => {
    for (const listen of shell.callsOf('plugin:event|listen')) {
      if (listen.args?.event === channel) {
        shell.deliver(listen.args.handler as number, { event: channel, payload });
      }
    }
    await flushPromises();
  });
}

export async function settle(): Promise<void> {
  await act(flushPromises);
}

// Publishes a settings record through the store's own read.
export async function loadSettings(
  shell: FakeShell,
  store: SettingsContextValue,
  record: UserSettings,
): Promise<void> {
  act(() => {
    void store.refreshSettings();
  });
  await settle();
  await answer(shell.lastChannelCall('settings:get'), ok(record));
}

export function Providers({ children }: { children: ReactNode }) {
  return (
    <SettingsProvider>
      <I18nProvider>{children}</I18nProvider>
    </SettingsProvider>
  );
}

// A remote configuration with the fields the page reads, empty unless given.
export function remoteConfig(changes: Partial<RemoteAppConfig> = {}): RemoteAppConfig {
  return {
    homePageUrl: '',
    discordApplicationId: '',
    affiliatesUrlPrefix: '',
    tagPictureDownloadPrefix: '',
    ...changes,
  };
}
