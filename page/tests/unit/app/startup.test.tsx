import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FittedViewport } from '../../../src/app/FittedViewport';
import { consumeTrayRestoreFlag } from '../../../src/app/startPage';
import { fail, ok, removeShell, ScriptedShell, RUNTIME_CONFIG } from '../scriptedShell';
import { advance, renderApp, settle } from './renderApp';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  removeShell();
  document.documentElement.removeAttribute('data-tray-restore');
  document.documentElement.removeAttribute('data-app-focus');
});

const spinner = () => document.querySelector('.app-bootstrap-screen__spinner');

describe('consumeTrayRestoreFlag', () => {
  it.each([
    [true, true],
    ['true', false],
    [1, false],
    [undefined, false],
  ])('flag %j counts %s and is false afterwards', (flag, counts) => {
    window.__TALOMA_TRAY_RESTORE__ = flag;
    expect(consumeTrayRestoreFlag(window)).toBe(counts);
    expect(window.__TALOMA_TRAY_RESTORE__).toBe(false);
    expect(document.documentElement.getAttribute('data-tray-restore')).toBe(counts ? 'true' : null);
    document.documentElement.removeAttribute('data-tray-restore');
  });
});

describe('configuration bootstrap', () => {
  it('shows nothing for a configuration that arrives within 250 ms, then the sign-in view', async () => {
    const shell = new ScriptedShell({ 'app:ensureRuntimeConfigReady': 'pending' });
    renderApp();
    await advance(200);
    expect(spinner()).toBeNull();
    expect(shell.callsOf('app:revealWindow')).toHaveLength(1);
    shell.release('app:ensureRuntimeConfigReady', ok({ config: RUNTIME_CONFIG }));
    await advance(500);
    expect(spinner()).toBeNull();
    expect(screen.getByRole('main', { name: 'Log in' })).toBeTruthy();
    expect(document.documentElement.getAttribute('data-app-focus')).toBe('login');
    expect(shell.callsOf('app:notifyBootstrapComplete')).toHaveLength(1);
  });

  it('shows the spinner after 250 ms, a failure at once, and recovers on Retry', async () => {
    const shell = new ScriptedShell({ 'app:ensureRuntimeConfigReady': 'pending' });
    renderApp();
    await advance(249);
    expect(spinner()).toBeNull();
    await advance(1);
    expect(spinner()).not.toBeNull();
    expect(screen.getByText('Loading configuration…')).toBeTruthy();

    shell.release('app:ensureRuntimeConfigReady', fail('RUNTIME_CONFIG_FETCH_FAILED'));
    await settle();
    const retry = screen.getByRole('button', { name: 'Retry' });
    act(() => retry.click());
    // A new wait starts its own 250 ms.
    await advance(100);
    expect(spinner()).toBeNull();
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    shell.release('app:ensureRuntimeConfigReady', 'reject');
    await settle();
    act(() => screen.getByRole('button', { name: 'Retry' }).click());
    shell.release('app:ensureRuntimeConfigReady', ok({ config: RUNTIME_CONFIG }));
    await settle();
    expect(screen.getByRole('main', { name: 'Log in' })).toBeTruthy();
    expect(shell.callsOf('app:ensureRuntimeConfigReady')).toHaveLength(3);
    // The window was shown once, at mount; nothing is retried by itself.
    expect(shell.callsOf('app:revealWindow')).toHaveLength(1);
  });

  it('lets a tray restore reveal the window after 3000 ms of waiting, or at a failure', async () => {
    document.documentElement.setAttribute('data-tray-restore', 'true');
    const shell = new ScriptedShell({ 'app:ensureRuntimeConfigReady': 'pending' });
    renderApp();
    await advance(20);
    expect(shell.callsOf('app:revealWindow')).toHaveLength(0);
    // The entry animations are off for the first frame only.
    expect(document.documentElement.hasAttribute('data-tray-restore')).toBe(false);
    await advance(2979);
    expect(shell.callsOf('app:revealWindow')).toHaveLength(0);
    await advance(1);
    expect(shell.callsOf('app:revealWindow')).toHaveLength(1);

    shell.release('app:ensureRuntimeConfigReady', fail('RUNTIME_CONFIG_FETCH_FAILED'));
    await settle();
    expect(shell.callsOf('app:revealWindow')).toHaveLength(2);
  });

  it('never reveals a tray-restored window whose configuration is ready at once', async () => {
    document.documentElement.setAttribute('data-tray-restore', 'true');
    const shell = new ScriptedShell();
    renderApp();
    await settle();
    await advance(5000);
    expect(screen.getByRole('main', { name: 'Log in' })).toBeTruthy();
    expect(shell.callsOf('app:revealWindow')).toHaveLength(0);
    expect(shell.callsOf('app:notifyBootstrapComplete')).toHaveLength(1);
  });
});

describe('FittedViewport', () => {
  function renderAt(width: number, height: number) {
    const width$ = vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(width);
    const height$ = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(height);
    const { container } = render(<FittedViewport>content</FittedViewport>);
    width$.mockRestore();
    height$.mockRestore();
    return container.querySelector<HTMLElement>('.app-fitted-canvas')!;
  }

  it.each([
    [300, 600, 0.75, '400px', '800px', '32px'],
    [500, 900, 1, '500px', '900px', '24px'],
    [400, 720, 1, '400px', '720px', '24px'],
  ])('fits a %ix%i window with scale %s', (width, height, scale, canvasWidth, canvasHeight, safeTop) => {
    const canvas = renderAt(width, height);
    expect(canvas.style.transform).toBe(`scale(${scale})`);
    expect(canvas.style.width).toBe(canvasWidth);
    expect(canvas.style.height).toBe(canvasHeight);
    expect(canvas.style.getPropertyValue('--mac-safe-top')).toBe(safeTop);
  });

  it('marks the canvas as resizing for 200 ms, and leaves an empty viewport alone', async () => {
    const canvas = renderAt(300, 600);
    expect(canvas.getAttribute('data-resizing')).toBe('true');
    await advance(199);
    expect(canvas.getAttribute('data-resizing')).toBe('true');
    await advance(1);
    expect(canvas.hasAttribute('data-resizing')).toBe(false);

    const empty = renderAt(0, 600);
    expect(empty.style.transform).toBe('');
    expect(empty.hasAttribute('data-resizing')).toBe(false);
  });
});
