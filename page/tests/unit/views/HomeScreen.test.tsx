import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildNodeList } from '../../../src/nodes/buildNodeList';
import { HomeScreen, type HomeScreenProps } from '../../../src/views/HomeScreen/HomeScreen';
import { storeRuntimeAppConfig } from '../../../src/app/runtimeConfig';
import { installShell, Providers, removeShell, remoteConfig } from '../bridgeHarness';

const [NODE] = buildNodeList([{ node: [{ id: 'n1', name: 'Tokyo', country: 'JP' }] }], {});
const PACKAGE = { sid: 7, package_name: 'Basic' };

function props(changes: Partial<HomeScreenProps> = {}): HomeScreenProps {
  return {
    node: NODE,
    nodeLatencyEntry: null,
    selectedPackage: PACKAGE,
    productCatalog: [],
    selectedModeKey: 'mode.global',
    vpnState: 'disconnected',
    vpnDetail: null,
    dismissedVpnDetail: null,
    onDismissVpnDetail: vi.fn(),
    pauseStartedAtMs: null,
    pauseUntilMs: null,
    connectedDurationSeconds: 0,
    trafficUploadTotalBytes: 0,
    trafficDownloadTotalBytes: 0,
    trafficSamples: [],
    isVpnActionInFlight: false,
    isSelectionSaving: false,
    isSessionRefreshing: false,
    isSessionRefreshSucceeded: false,
    onToggleVpn: vi.fn(),
    onRefreshSession: vi.fn(),
    onSelectMode: vi.fn(),
    onOpenNodes: vi.fn(),
    onOpenProducts: vi.fn(),
    onOpenStore: vi.fn(),
    onOpenSettings: vi.fn(),
    onOpenChecker: vi.fn(),
    onOpenTrafficRecords: vi.fn(),
    onOpenUserCenter: vi.fn(),
    ...changes,
  };
}

function renderHome(changes: Partial<HomeScreenProps> = {}) {
  return render(<HomeScreen {...props(changes)} />, { wrapper: Providers });
}

const ring = () => screen.getByRole('button', { name: /^Connection status / });
const modeButtons = () => ['Direct', 'Split', 'Smart', 'Global'].map((mode) => screen.getByRole('button', { name: `Switch to ${mode} mode` }));

let frames: Array<FrameRequestCallback | null>;

function runFrame(time: number) {
  const pending = frames;
  frames = [];
  for (const callback of pending) callback?.(time);
}

beforeEach(() => {
  installShell();
  storeRuntimeAppConfig(remoteConfig());
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    frames[id - 1] = null;
  });
});

afterEach(() => {
  removeShell();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('HomeScreen', () => {
  it('keeps the ring and the modes disabled while busy and everything else usable', () => {
    for (const busy of [{ isVpnActionInFlight: true }, { isSelectionSaving: true }]) {
      const view = renderHome(busy);
      expect((ring() as HTMLButtonElement).disabled).toBe(true);
      for (const button of modeButtons()) expect((button as HTMLButtonElement).disabled).toBe(true);
      for (const name of ['Choose a node', 'Choose a package', 'User center', 'Refresh', 'Traffic records', 'Connectivity test', 'Settings']) {
        expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(false);
      }
      view.unmount();
    }
  });

  it('presses the ring only when connected, and connecting or connected wins over a pause window', () => {
    const view = renderHome({ vpnState: 'connected', pauseStartedAtMs: 1000, pauseUntilMs: 999_999_999_999 });
    expect(ring().getAttribute('aria-pressed')).toBe('true');
    expect(ring().className).toBe('home-status-ring home-status-ring--connected');
    expect(screen.getByRole('status').textContent).toBe('Connected');
    view.rerender(<HomeScreen {...props({ vpnState: 'disconnected', pauseStartedAtMs: 1000, pauseUntilMs: 999_999_999_999 })} />);
    expect(ring().getAttribute('aria-pressed')).toBe('false');
    expect(ring().getAttribute('aria-label')).toBe('Connection status Paused');
    const pressed = modeButtons().map((button) => button.getAttribute('aria-pressed'));
    expect(pressed).toEqual(['false', 'false', 'false', 'true']);
    expect(screen.getByRole('button', { name: 'Switch to Global mode' }).classList.contains('home-mode-item--active')).toBe(true);
  });

  it('sends the actions it is wired to', () => {
    const handlers = props();
    render(<HomeScreen {...handlers} />, { wrapper: Providers });
    fireEvent.click(ring());
    fireEvent.click(screen.getByRole('button', { name: 'Switch to Smart mode' }));
    fireEvent.click(screen.getByRole('button', { name: 'Choose a node' }));
    fireEvent.click(screen.getByRole('button', { name: 'Choose a package' }));
    expect(handlers.onToggleVpn).toHaveBeenCalledTimes(1);
    expect(handlers.onSelectMode).toHaveBeenCalledWith('mode.smart');
    expect(handlers.onOpenNodes).toHaveBeenCalledTimes(1);
    expect(handlers.onOpenProducts).toHaveBeenCalledTimes(1);
  });

  it('shows the no-package card and the purchase guide without a package', () => {
    const handlers = props({ selectedPackage: null, node: null });
    render(<HomeScreen {...handlers} />, { wrapper: Providers });
    const card = screen.getByRole('article', { name: 'About missing packages' });
    expect(card.className).toBe('mode-node-card mode-node-card--no-product home-node-card');
    expect(card.textContent).toContain('No Package Yet');
    const guide = screen.getByRole('region', { name: 'Get a package' });
    fireEvent.click(within(guide).getByRole('button', { name: 'Open the store' }));
    expect(handlers.onOpenStore).toHaveBeenCalledTimes(1);
  });

  it('hides the part of the stack that is out of view from assistive technology and the keyboard', () => {
    const view = renderHome();
    const runtime = screen.getByLabelText('Connection statistics', { selector: 'section' });
    const slot = document.querySelector('.home-package-slot') as HTMLElement;
    expect([runtime.hasAttribute('inert'), runtime.getAttribute('aria-hidden'), runtime.getAttribute('aria-live')]).toEqual([true, 'true', null]);
    expect(slot.hasAttribute('inert')).toBe(false);
    expect(document.querySelector('.home-bottom-stack')?.getAttribute('data-connected')).toBe('false');
    view.rerender(<HomeScreen {...props({ vpnState: 'connected' })} />);
    expect([runtime.hasAttribute('inert'), runtime.getAttribute('aria-hidden'), runtime.getAttribute('aria-live')]).toEqual([false, null, 'polite']);
    expect([slot.hasAttribute('inert'), slot.getAttribute('aria-hidden')]).toEqual([true, 'true']);
  });

  it('shows 0 Mbps and no lines without samples, and the newest rates with them', () => {
    const view = renderHome({ vpnState: 'connected' });
    for (const name of ['Upload speed', 'Download speed']) {
      expect(screen.getByRole('group', { name }).textContent).toBe('0Mbps');
    }
    expect(document.querySelectorAll('.home-runtime-chart path')).toHaveLength(0);
    view.rerender(
      <HomeScreen
        {...props({
          vpnState: 'connected',
          connectedDurationSeconds: 3725,
          trafficUploadTotalBytes: 2048,
          trafficSamples: [
            { uploadRateBytes: 1, downloadRateBytes: 1, ts: 1 },
            { uploadRateBytes: 125_000, downloadRateBytes: 250_000, ts: 2 },
          ],
        })}
      />,
    );
    expect(screen.getByRole('group', { name: 'Upload speed' }).textContent).toBe('1.0Mbps');
    expect(screen.getByRole('group', { name: 'Download speed' }).textContent).toBe('2.0Mbps');
    expect(screen.getByRole('group', { name: 'Total uploaded' }).textContent).toBe('2.00KB');
    expect(screen.getByRole('group', { name: 'Connected time' }).textContent).toBe('01:02:05');
    expect(document.querySelectorAll('.home-runtime-chart path')).toHaveLength(2);
  });

  it('keeps a dismissed detail hidden while it is current and shows the next one', () => {
    const onDismissVpnDetail = vi.fn();
    const view = renderHome({ vpnState: 'disconnected', vpnDetail: 'RECOVERED_FROM_UNCLEAN_SHUTDOWN', onDismissVpnDetail });
    expect(screen.getByText(/didn't shut down cleanly/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(onDismissVpnDetail).toHaveBeenCalledWith('RECOVERED_FROM_UNCLEAN_SHUTDOWN');
    const dismissed = { dismissedVpnDetail: 'RECOVERED_FROM_UNCLEAN_SHUTDOWN' };
    view.rerender(<HomeScreen {...props({ ...dismissed, vpnState: 'disconnected', vpnDetail: 'RECOVERED_FROM_UNCLEAN_SHUTDOWN' })} />);
    expect(screen.queryByText(/didn't shut down cleanly/)).toBeNull();
    view.rerender(<HomeScreen {...props({ ...dismissed, vpnState: 'error', vpnDetail: 'RECOVERED_FROM_UNCLEAN_SHUTDOWN' })} />);
    expect(screen.queryByText(/didn't shut down cleanly/)).toBeNull();
    view.rerender(<HomeScreen {...props({ ...dismissed, vpnState: 'error', vpnDetail: 'The engine ended' })} />);
    expect(screen.getByText('The engine ended')).toBeTruthy();
  });

  it('writes the pause arc at once, then at most every 100 ms of frame time, and stops at the end', () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(2_000);
    const view = renderHome({ pauseStartedAtMs: 1_000, pauseUntilMs: 5_000 });
    const style = () => ring().style.getPropertyValue('--home-pause-ring-start');
    expect(style()).toBe('75%');
    now.mockReturnValue(3_000);
    act(() => runFrame(10));
    act(() => runFrame(60));
    expect(style()).toBe('75%');
    act(() => runFrame(110));
    expect(style()).toBe('50%');
    now.mockReturnValue(5_500);
    act(() => runFrame(150));
    expect(style()).toBe('50%');
    act(() => runFrame(210));
    expect(style()).toBe('0%');
    expect(frames).toHaveLength(0);

    view.rerender(<HomeScreen {...props({ pauseStartedAtMs: null, pauseUntilMs: null })} />);
    expect(style()).toBe('100%');
    // A new window restarts the updates; leaving the view cancels them.
    view.rerender(<HomeScreen {...props({ pauseStartedAtMs: 5_000, pauseUntilMs: 9_000 })} />);
    expect(style()).toBe('87.5%');
    expect(frames.filter(Boolean)).toHaveLength(1);
    view.unmount();
    expect(frames.filter(Boolean)).toHaveLength(0);
  });

  it('measures the stack once laid out and again when a part changes size', () => {
    const observed: Array<() => void> = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          observed.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    const heights = { track: 400, runtime: 120, slot: 110 };
    const rect = (height: number) => ({ height }) as DOMRect;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains('home-bottom-track')) return rect(heights.track);
      if (this.classList.contains('home-runtime-card')) return rect(heights.runtime);
      if (this.classList.contains('home-package-slot')) return rect(heights.slot);
      return rect(0);
    });
    vi.spyOn(window, 'getComputedStyle').mockReturnValue({ rowGap: '10px' } as CSSStyleDeclaration);
    renderHome();
    const stack = document.querySelector('.home-bottom-stack') as HTMLElement;
    const read = () =>
      ['--home-stack-offset', '--home-stack-disconnected-height', '--home-stack-connected-height'].map((name) =>
        stack.style.getPropertyValue(name),
      );
    expect(read()).toEqual(['130px', '270px', '280px']);
    expect(stack.getAttribute('data-ready')).toBe('true');
    heights.runtime = 150;
    act(() => observed[0]());
    expect(read()).toEqual(['160px', '240px', '280px']);
  });
});
