import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { useAuthSession, type AuthSessionCallbacks } from '../../../src/session/useAuthSession';
import { fail, ok, removeShell, ScriptedShell, type Answer } from '../scriptedShell';
import { settingsRecord } from '../settings/settingsRecord';
import { settlePage as settle } from '../settle';

const USER = { email: 'ann@example.com', numDueInvoices: 0, affiliateId: 7 };
const PACKAGES = {
  packages: [{ sid: 1, name: 'Basic' }],
  dynamicRateCases: {},
  serverTimezone: 'UTC',
  packagesHash: 'hash-1',
  responseAt: 1700000000,
};
const SUMMARY = { user: USER, purchasableProducts: [{ pid: 3 }], serverTimezone: 'UTC', packagesHash: 'hash-1' };

function callbacks(overrides: Partial<AuthSessionCallbacks> = {}) {
  return {
    onApplyAuthenticatedSelectionState: vi.fn(),
    onStartupAutoConnect: vi.fn(),
    onResetApplicationState: vi.fn(),
    onRuntimeConfigChanged: vi.fn(),
    onDueInvoicesDetected: vi.fn(),
    onStartupVersionControlDetected: vi.fn(async () => true),
    onStartupClientAnnouncementDetected: vi.fn(),
    ...overrides,
  };
}

function wrapper({ children }: { children: ReactNode }) {
  return <SettingsProvider>{children}</SettingsProvider>;
}

async function start(scripts: Record<string, Answer>, overrides: Partial<AuthSessionCallbacks> = {}) {
  const shell = new ScriptedShell(scripts);
  const cbs = callbacks(overrides);
  const isMountedRef = { current: true };
  const hook = renderHook(() => useAuthSession({ isMountedRef, ...cbs }), { wrapper });
  await settle();
  return { shell, cbs, hook };
}

// A start restored from the login cache, first page of the process.
const CACHED_START: Record<string, Answer> = {
  'app:consumeStartupAutoRefresh': ok({ shouldRefresh: true }),
  'auth:getSessionSummary': ok(SUMMARY),
  'auth:getSessionPackages': ok(PACKAGES),
  'auth:refreshSessionSummary': ok({ ...SUMMARY, runtimeConfigChanged: false }),
  'app:getVersionControl': ok({ currentVersion: '1.1.0', minVersion: '1.0', latestVersion: '1.1.0', downloadUrl: 'https://dl.example/' }),
  'app:getClientAnnouncement': ok({ id: 'a', message: { english: 'hi' }, notifyTimes: 1, shownTimes: 0 }),
};

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
});

describe('bootstrap', () => {
  it.each<[string, Record<string, Answer>]>([
    ['no stored login', { 'auth:getSessionSummary': ok(null) }],
    ['a summary whose packages fail', { 'auth:getSessionSummary': ok(SUMMARY), 'auth:getSessionPackages': fail('STORE_READ_FAILED') }],
    ['a summary with no packages', { 'auth:getSessionSummary': ok(SUMMARY), 'auth:getSessionPackages': ok(null) }],
    ['a failing summary', { 'auth:getSessionSummary': fail('STORE_READ_FAILED') }],
    ['a refused summary', { 'auth:getSessionSummary': 'reject' }],
  ])('opens signed out with %s and still reports the bootstrap', async (_name, scripts) => {
    const { shell, cbs, hook } = await start(scripts);
    expect(hook.result.current.authState).toBe('anonymous');
    expect(cbs.onApplyAuthenticatedSelectionState).not.toHaveBeenCalled();
    expect(shell.callsOf('app:notifyBootstrapComplete')).toHaveLength(1);
    expect(shell.callsOf('auth:refreshSessionSummary')).toHaveLength(0);
  });

  it('opens "cached" on a second page of the process without any start-up request', async () => {
    const { shell, cbs, hook } = await start({
      ...CACHED_START,
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: false }),
      'settings:get': ok(settingsRecord({ autoConnect: true })),
    });
    expect(hook.result.current.authState).toBe('cached');
    expect(hook.result.current.isAuthenticated).toBe(true);
    expect(hook.result.current.currentUser).toEqual(USER);
    expect(cbs.onApplyAuthenticatedSelectionState).toHaveBeenCalledWith({
      packages: PACKAGES.packages,
      dynamicRateCases: {},
      serverTimezone: 'UTC',
      responseAt: 1700000000,
    });
    expect(shell.channels()).toEqual([
      'app:consumeStartupAutoRefresh',
      'auth:getSessionSummary',
      'auth:getSessionPackages',
      'app:notifyBootstrapComplete',
    ]);
    expect(cbs.onStartupAutoConnect).not.toHaveBeenCalled();
  });
});

describe('start-up chain', () => {
  it('refreshes, reads the version and the announcement, then connects automatically, in order', async () => {
    const { shell, cbs, hook } = await start({
      ...CACHED_START,
      'auth:refreshSessionSummary': ok({ ...SUMMARY, user: { ...USER, numDueInvoices: 2.7 } }),
      'settings:get': ok(settingsRecord({ autoConnect: true })),
    });
    expect(shell.channels().slice(3)).toEqual([
      'app:notifyBootstrapComplete',
      'auth:refreshSessionSummary',
      // Same hash: the packages are not read again.
      'app:getVersionControl',
      'app:getClientAnnouncement',
      'settings:get',
    ]);
    expect(shell.callsOf('auth:refreshSessionSummary')[0].hasPayload).toBe(false);
    expect(hook.result.current.authState).toBe('verified');
    expect(cbs.onDueInvoicesDetected).toHaveBeenCalledWith(2);
    expect(cbs.onStartupVersionControlDetected).toHaveBeenCalledWith(expect.objectContaining({ minVersion: '1.0' }));
    expect(cbs.onStartupClientAnnouncementDetected).toHaveBeenCalledWith(expect.objectContaining({ id: 'a' }));
    expect(cbs.onStartupAutoConnect).toHaveBeenCalledTimes(1);
  });

  it.each([0, -1, '3', null])('raises no due-invoice notice for %j', async (count) => {
    const { cbs } = await start({
      ...CACHED_START,
      'auth:refreshSessionSummary': ok({ ...SUMMARY, user: { ...USER, numDueInvoices: count } }),
    });
    expect(cbs.onStartupVersionControlDetected).toHaveBeenCalled();
    expect(cbs.onDueInvoicesDetected).not.toHaveBeenCalled();
  });

  it('stops at a required update, before the announcement and the automatic connect', async () => {
    const { shell, cbs } = await start(
      { ...CACHED_START, 'settings:get': ok(settingsRecord({ autoConnect: true })) },
      { onStartupVersionControlDetected: vi.fn(async () => false) },
    );
    expect(shell.callsOf('app:getClientAnnouncement')).toHaveLength(0);
    expect(cbs.onStartupAutoConnect).not.toHaveBeenCalled();
  });

  it('goes on past a failed version check and stops without autoConnect', async () => {
    const { shell, cbs } = await start({ ...CACHED_START, 'app:getVersionControl': 'reject' });
    expect(cbs.onStartupVersionControlDetected).not.toHaveBeenCalled();
    expect(shell.callsOf('app:getClientAnnouncement')).toHaveLength(1);
    expect(cbs.onStartupAutoConnect).not.toHaveBeenCalled();
  });
});

describe('refreshSessionInBackground', () => {
  it('is single-flight: a second call while one runs returns false and sends nothing', async () => {
    const { shell, hook } = await start({
      ...CACHED_START,
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: false }),
      'auth:refreshSessionSummary': 'pending',
    });
    let first!: Promise<boolean>;
    act(() => {
      first = hook.result.current.refreshSessionInBackground({ checkRuntimeConfigChange: true });
    });
    expect(hook.result.current.isSessionRefreshing).toBe(true);
    let second!: boolean;
    await act(async () => {
      second = await hook.result.current.refreshSessionInBackground();
    });
    expect(second).toBe(false);
    expect(shell.callsOf('auth:refreshSessionSummary')).toHaveLength(1);
    expect(shell.callsOf('auth:refreshSessionSummary')[0].payload).toEqual({ checkRuntimeConfigChange: true });
    await act(async () => {
      shell.release('auth:refreshSessionSummary', ok({ ...SUMMARY, runtimeConfigChanged: true }));
      expect(await first).toBe(true);
    });
    expect(hook.result.current.isSessionRefreshing).toBe(false);
    expect(hook.result.current.isSessionRefreshSucceeded).toBe(true);
    expect(hook.result.current.authState).toBe('verified');
  });

  it('reloads the packages only for a new hash or when forced', async () => {
    const { shell, cbs, hook } = await start({
      ...CACHED_START,
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: false }),
    });
    const refresh = async (options = {}) => {
      let result!: boolean;
      await act(async () => {
        result = await hook.result.current.refreshSessionInBackground(options);
      });
      return result;
    };
    expect(await refresh()).toBe(true);
    expect(shell.callsOf('auth:getSessionPackages')).toHaveLength(1);
    expect(await refresh({ forceReloadPackages: true })).toBe(true);
    expect(shell.callsOf('auth:getSessionPackages')).toHaveLength(2);
    shell.script('auth:refreshSessionSummary', ok({ ...SUMMARY, packagesHash: 'hash-2' }));
    expect(await refresh()).toBe(true);
    expect(shell.callsOf('auth:getSessionPackages')).toHaveLength(3);
    expect(cbs.onApplyAuthenticatedSelectionState).toHaveBeenCalledTimes(3);
    expect(cbs.onRuntimeConfigChanged).not.toHaveBeenCalled();
  });

  it.each<[string, Record<string, Answer>, boolean]>([
    ['AUTH_INVALID_CREDENTIALS from the packages', { 'auth:getSessionPackages': fail('AUTH_INVALID_CREDENTIALS') }, true],
    ['AUTH_REAUTH_REQUIRED from the summary', { 'auth:refreshSessionSummary': fail('AUTH_REAUTH_REQUIRED') }, true],
    ['AUTH_CLIENT_NOT_FOUND from the summary', { 'auth:refreshSessionSummary': fail('AUTH_CLIENT_NOT_FOUND') }, true],
    ['API_NETWORK_ERROR from the packages', { 'auth:getSessionPackages': fail('API_NETWORK_ERROR') }, false],
    ['API_NETWORK_ERROR from the summary', { 'auth:refreshSessionSummary': fail('API_NETWORK_ERROR') }, false],
    ['a refused summary', { 'auth:refreshSessionSummary': 'reject' }, false],
  ])('%s signs out: %s', async (_name, failure, signsOut) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { shell, cbs, hook } = await start({
      ...CACHED_START,
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: false }),
    });
    for (const [channel, answer] of Object.entries(failure)) shell.script(channel, answer);
    let result!: boolean;
    await act(async () => {
      result = await hook.result.current.refreshSessionInBackground({ forceReloadPackages: true });
    });
    expect(result).toBe(false);
    expect(shell.callsOf('auth:logout')).toHaveLength(signsOut ? 1 : 0);
    expect(cbs.onResetApplicationState).toHaveBeenCalledTimes(signsOut ? 1 : 0);
    expect(hook.result.current.authState).toBe(signsOut ? 'anonymous' : 'cached');
    expect(hook.result.current.currentUser).toEqual(signsOut ? null : USER);
    // A kept session stays on its cached data; the records name the error and nothing of the session.
    expect(errors).toHaveBeenCalledTimes(signsOut ? 0 : 1);
    expect(JSON.stringify(errors.mock.calls)).not.toContain(USER.email);
  });
});

describe('handleLogout', () => {
  it.each<[string, Answer, unknown]>([
    ['succeeds', ok({ ok: true }), null],
    ['fails its clean-up', fail('STORE_WRITE_FAILED', 'disk full'), { error: { code: 'STORE_WRITE_FAILED', message: 'disk full' } }],
    ['is refused', 'reject', { error: null }],
  ])('resets the page when the logout %s and keeps the failure for the sign-in view', async (_name, answer, failure) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { cbs, hook } = await start({
      ...CACHED_START,
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: false }),
      'auth:logout': answer,
    });
    await act(() => hook.result.current.handleLogout());
    expect(hook.result.current.authState).toBe('anonymous');
    expect(hook.result.current.currentUser).toBeNull();
    expect(hook.result.current.purchasableProducts).toEqual([]);
    expect(cbs.onResetApplicationState).toHaveBeenCalledTimes(1);
    expect(hook.result.current.logoutFailure).toMatchObject(failure ?? {});
    if (failure === null) expect(hook.result.current.logoutFailure).toBeNull();
    act(() => hook.result.current.dismissLogoutFailure());
    expect(hook.result.current.logoutFailure).toBeNull();
  });
});
