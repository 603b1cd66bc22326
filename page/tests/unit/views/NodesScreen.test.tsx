import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storeRuntimeAppConfig } from '../../../src/app/runtimeConfig';
import { buildNodeList } from '../../../src/nodes/buildNodeList';
import { filterNodes } from '../../../src/views/NodesScreen/filterNodes';
import { NodesScreen, type NodesScreenProps } from '../../../src/views/NodesScreen/NodesScreen';
import { installShell, Providers, removeShell, remoteConfig } from '../bridgeHarness';

// One node per case the search must tell apart.
const NODES = buildNodeList(
  [
    {
      node: [
        { id: 'us', name: 'Los Angeles', country: 'US' },
        { id: 'au', name: 'Sydney', country: 'AU' },
        { id: 'ru', name: 'Moscow', country: 'RU' },
        { id: 'mu', name: 'Port Louis', country: 'MU' },
        { id: 'by', name: 'Minsk', country: 'BY' },
        { id: 'cy', name: 'Limassol', country: 'CY' },
        { id: 'at', name: 'Vienna', country: 'AT' },
        { id: 'fr', name: 'Paris', country: 'FR' },
        { id: 'house', name: 'Frankfurt House', country: 'DE' },
        { id: 'tagged', name: 'Tokyo', country: 'JP', tag: 'Streaming US' },
        { id: 'am', name: 'Yerevan', country: 'AM' },
        { id: 'cn-mei', name: '美西 专线', country: 'CN' },
        { id: 'none', name: 'Unknown place' },
      ],
    },
  ],
  {},
);

const idsOf = (query: string) => filterNodes(NODES, query).map((node) => node.id);

describe('node search', () => {
  it('matches country codes, country names, names and tags in the given order', () => {
    expect(idsOf('us')).toEqual(['us', 'au', 'ru', 'mu', 'by', 'cy', 'at', 'house', 'tagged']);
  });

  it('matches Chinese country names, names and tags', () => {
    // 美 is the US and part of the names of Armenia, São Tomé and the US Virgin Islands.
    expect(idsOf('美')).toEqual(['us', 'am', 'cn-mei']);
  });

  it.each([
    ['', NODES.length],
    ['   ', NODES.length],
    ['  PARIS ', 1],
    ['fr', 2],
    ['zz-nothing', 0],
  ])('query %j shows %i nodes', (query, count) => {
    expect(idsOf(query)).toHaveLength(count);
  });
});

function props(changes: Partial<NodesScreenProps> = {}): NodesScreenProps {
  return {
    nodes: NODES,
    selectedNodeId: null,
    nodeLatencyById: {},
    isLatencyTesting: false,
    isLatencyTestDisabled: false,
    latencyStatusMessage: null,
    onSelectNode: vi.fn(),
    onTestLatency: vi.fn(),
    onBack: vi.fn(),
    ...changes,
  };
}

const rowNames = () => screen.queryAllByRole('button', { name: /^Select node / }).map((row) => row.getAttribute('aria-label'));

beforeEach(() => {
  installShell();
  storeRuntimeAppConfig(remoteConfig());
  vi.stubGlobal('requestAnimationFrame', () => 0);
  vi.stubGlobal('cancelAnimationFrame', () => {});
});

afterEach(() => {
  removeShell();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('NodesScreen', () => {
  it('filters on every keystroke, and hiding the field brings the full list back at once', () => {
    render(<NodesScreen {...props()} />, { wrapper: Providers });
    expect(screen.queryByRole('searchbox')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Show search' }));
    const field = screen.getByRole('searchbox', { name: 'Search nodes' });
    expect(document.activeElement).toBe(field);
    expect(screen.getByRole('button', { name: 'Hide search' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.change(field, { target: { value: 'vienna' } });
    expect(rowNames()).toEqual(['Select node Vienna']);
    fireEvent.change(field, { target: { value: 'zz-nothing' } });
    expect(screen.getByText('No Matching Nodes')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Hide search' }));
    expect(rowNames()).toHaveLength(NODES.length);
    fireEvent.click(screen.getByRole('button', { name: 'Show search' }));
    expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('');
  });

  it('brings the selected row into the middle once and focuses it without scrolling again', () => {
    const scroll = vi.fn();
    const focus = vi.spyOn(HTMLElement.prototype, 'focus');
    HTMLElement.prototype.scrollIntoView = scroll;
    const view = render(<NodesScreen {...props({ selectedNodeId: 'fr' })} />, { wrapper: Providers });
    const active = screen.getByRole('button', { name: 'Select node Paris' });
    expect(active.classList.contains('selectable-card--active')).toBe(true);
    expect(scroll).toHaveBeenCalledTimes(1);
    expect(scroll.mock.contexts[0]).toBe(active);
    expect(scroll).toHaveBeenCalledWith({ block: 'center', inline: 'nearest' });
    expect(focus).toHaveBeenLastCalledWith({ preventScroll: true });
    view.rerender(<NodesScreen {...props({ selectedNodeId: 'at' })} />);
    expect(scroll).toHaveBeenCalledTimes(1);
  });

  it('selects the picked node, even the selected one', () => {
    const onSelectNode = vi.fn();
    render(<NodesScreen {...props({ selectedNodeId: 'ru', onSelectNode })} />, { wrapper: Providers });
    fireEvent.click(screen.getByRole('button', { name: 'Select node Moscow' }));
    expect(onSelectNode).toHaveBeenCalledWith(expect.objectContaining({ id: 'ru' }));
  });

  it('shows the test state on its button and the status line', () => {
    const onTestLatency = vi.fn();
    const view = render(<NodesScreen {...props({ onTestLatency })} />, { wrapper: Providers });
    const button = screen.getByRole('button', { name: 'Test latency' });
    expect(button.className).toBe('app-topbar-action nodes-test-button');
    fireEvent.click(button);
    expect(onTestLatency).toHaveBeenCalledTimes(1);
    view.rerender(<NodesScreen {...props({ isLatencyTesting: true, latencyStatusMessage: 'Engine not ready' })} />);
    const running = screen.getByRole('button', { name: 'Testing latency' });
    expect([running.className, running.getAttribute('aria-busy'), (running as HTMLButtonElement).disabled]).toEqual([
      'app-topbar-action nodes-test-button nodes-test-button--testing',
      'true',
      true,
    ]);
    expect(screen.getByRole('status').textContent).toBe('Engine not ready');
  });

  it('disables the test and shows the default empty state for an empty list', () => {
    render(<NodesScreen {...props({ nodes: [], isLatencyTestDisabled: true })} />, { wrapper: Providers });
    const button = screen.getByRole('button', { name: 'Test latency' }) as HTMLButtonElement;
    expect([button.disabled, button.classList.contains('nodes-test-button--disabled')]).toEqual([true, true]);
    expect(screen.getByText('No Nodes')).toBeTruthy();
    expect(screen.getByText('This package has no nodes to show')).toBeTruthy();
  });
});
