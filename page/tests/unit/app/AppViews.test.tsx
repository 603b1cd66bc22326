import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { settlePage as settle } from '../settle';
import { fail, ok, removeShell, ScriptedShell, type Answer } from '../scriptedShell';
import { renderApp } from './renderApp';

function type(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

function click(name: string) {
  act(() => screen.getByRole('button', { name }).click());
}

const inputValue = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;

// Whether any hook state of the rendered tree holds `text`, itself or as a field of a record.
function stateHolds(container: HTMLElement, text: string): boolean {
  const key = Object.keys(container).find((name) => name.startsWith('__reactContainer$'));
  type Fiber = { child: Fiber | null; sibling: Fiber | null; memoizedState: unknown; stateNode: { current: Fiber } };
  const holds = (value: unknown) =>
    value === text ||
    (typeof value === 'object' && value !== null && Object.values(value as object).some((field) => field === text));
  const visit = (fiber: Fiber | null): boolean => {
    for (let node = fiber; node; node = node.sibling) {
      let hook = node.memoizedState as { memoizedState?: unknown; next?: unknown } | null;
      while (hook && typeof hook === 'object' && 'next' in hook) {
        if (holds(hook.memoizedState)) return true;
        hook = hook.next as typeof hook;
      }
      if (visit(node.child)) return true;
    }
    return false;
  };
  // The container names the root's first fiber; the root itself knows the committed tree.
  return visit((container as unknown as Record<string, Fiber>)[key!].stateNode.current);
}

const LOGIN_REPLY = {
  user: { email: 'ann@example.com' },
  packages: [],
  dynamicRateCases: {},
  purchasableProducts: [],
  packagesHash: 'h',
  serverTimezone: null,
  responseAt: null,
};

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
  document.documentElement.removeAttribute('data-app-focus');
});

describe('AppViews', () => {
  it('carries a registration into the sign-in form, and forgets the password once signed in', async () => {
    const shell = new ScriptedShell({
      'auth:signup': ok({ email: 'ann@example.com', clientId: 3 }),
      'auth:login': ok(LOGIN_REPLY),
    });
    const { container } = renderApp();
    await settle();
    click('Create an account');
    type('First name', 'Ann');
    type('Last name', 'Lee');
    type('Email', 'Ann@Example.com');
    type('Password', 'typed-secret');
    type('Confirm password', 'typed-secret');
    click('Create Account');
    await settle();
    expect(screen.getByRole('main', { name: 'Log in' })).toBeTruthy();
    expect(inputValue('Email')).toBe('ann@example.com');
    expect(inputValue('Password')).toBe('typed-secret');
    expect(shell.callsOf('auth:getLoginIdentity')).toHaveLength(1);

    click('Log In');
    await settle();
    expect(shell.callsOf('auth:login')[0].payload).toEqual({ email: 'ann@example.com', password: 'typed-secret' });
    expect(screen.getByRole('main', { name: 'Home' })).toBeTruthy();
    expect(document.documentElement.getAttribute('data-app-focus')).toBe('workspace');
    expect(stateHolds(container, 'typed-secret')).toBe(false);
  });

  it('keeps only the e-mail after a reset, even when a registration filled in a password', async () => {
    new ScriptedShell({
      'auth:signup': ok({ email: 'ann@example.com' }),
      'auth:requestPasswordReset': ok({ ok: true }),
    });
    renderApp();
    await settle();
    click('Create an account');
    type('First name', 'Ann');
    type('Last name', 'Lee');
    type('Email', 'ann@example.com');
    type('Password', 'typed-secret');
    type('Confirm password', 'typed-secret');
    click('Create Account');
    await settle();
    click('Forgot password?');
    type('Email', 'bob@example.com');
    click('Send Reset Link');
    await settle();
    click('Back to login');
    await settle();
    expect(inputValue('Email')).toBe('bob@example.com');
    expect(inputValue('Password')).toBe('');
  });

  it.each<[string, Answer, string]>([
    ['an error', fail('STORE_WRITE_FAILED', 'Failed to write the store'), 'Failed to write the store'],
    ['a refusal', 'reject', 'An unknown error occurred'],
  ])('shows a sign-out that failed with %s on the sign-in view until dismissed', async (_name, answer, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const summary = { user: { email: 'ann@example.com' }, purchasableProducts: [], packagesHash: 'h' };
    const shell = new ScriptedShell({
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: true }),
      'auth:getSessionSummary': ok(summary),
      'auth:getSessionPackages': ok({ packages: [], packagesHash: 'h' }),
      'auth:refreshSessionSummary': fail('AUTH_INVALID_CREDENTIALS', 'refused'),
      'auth:logout': answer,
    });
    renderApp();
    await settle();
    expect(shell.callsOf('auth:logout')).toHaveLength(1);
    expect(screen.getByRole('main', { name: 'Log in' })).toBeTruthy();
    const notice = screen.getByRole('status', { name: 'Something Went Wrong' });
    expect(notice.textContent).toContain(text);
    click('Dismiss');
    expect(screen.queryByRole('status', { name: 'Something Went Wrong' })).toBeNull();
  });

  it('keeps a dismissed VPN notice dismissed across a visit to Settings while its detail is current', async () => {
    const recovered = {
      state: 'disconnected',
      detail: 'RECOVERED_FROM_UNCLEAN_SHUTDOWN',
      connectedAtMs: null,
      pauseStartedAtMs: null,
      pauseUntilMs: null,
    };
    new ScriptedShell({
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: false }),
      'auth:getSessionSummary': ok({ user: { email: 'ann@example.com' }, purchasableProducts: [], packagesHash: 'h' }),
      'auth:getSessionPackages': ok({ packages: [], packagesHash: 'h' }),
      'vpn:getStatus': ok(recovered),
    });
    renderApp();
    await settle();
    const notice = () => screen.queryByText(/didn't shut down cleanly/);
    expect(notice()).toBeTruthy();
    click('Dismiss');
    expect(notice()).toBeNull();
    click('Settings');
    await settle();
    click('Save and go back');
    await settle();
    expect(screen.getByRole('button', { name: 'Settings' })).toBeTruthy();
    expect(notice()).toBeNull();
  });

  it('signs out cleanly without a notice', async () => {
    new ScriptedShell({
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: true }),
      'auth:getSessionSummary': ok({ user: { email: 'ann@example.com' } }),
      'auth:getSessionPackages': ok({ packages: [] }),
      'auth:refreshSessionSummary': fail('AUTH_REAUTH_REQUIRED', 'again'),
    });
    renderApp();
    await settle();
    expect(screen.getByRole('main', { name: 'Log in' })).toBeTruthy();
    expect(screen.queryByRole('status', { name: 'Something Went Wrong' })).toBeNull();
  });
});
