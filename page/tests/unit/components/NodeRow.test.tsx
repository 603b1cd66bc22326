import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NodeRow, type NodeRowProps } from '../../../src/components/NodeRow';
import { storeRuntimeAppConfig } from '../../../src/app/runtimeConfig';
import { buildNodeList, type NodeRecord } from '../../../src/nodes/buildNodeList';
import { installShell, Providers, removeShell, remoteConfig } from '../bridgeHarness';

const renders = vi.hoisted(() => ({ flag: 0 }));

// Counts the row's own renders through the flag it draws every time.
vi.mock('../../../src/flags/FlagIcon', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../../src/flags/FlagIcon')>();
  return {
    ...real,
    FlagIcon: (props: Parameters<typeof real.FlagIcon>[0]) => {
      renders.flag += 1;
      return real.FlagIcon(props);
    },
  };
});

const PREFIX = 'https://cdn.taloma.example/tags/';

function nodeOf(raw: Record<string, unknown>, cases: Record<string, unknown> = {}, pkg: Record<string, unknown> = {}): NodeRecord {
  const [node] = buildNodeList([{ ...pkg, node: [{ id: 'node-1', name: 'Tokyo', ...raw }] }], cases);
  return node;
}

function renderRow(props: Partial<NodeRowProps> & { node: NodeRecord }) {
  return render(<NodeRow ariaLabel="Choose Tokyo" {...props} />, { wrapper: Providers });
}

const FIVE_RULES = {
  '7': {
    name: 'Peak hours',
    rule: { '00:00-04:00': 0.5, '04:00-08:00': 1, '08:00-12:00': 1.5, '12:00-18:00': 2, '18:00-24:00': 3 },
  },
};

let frames: FrameRequestCallback[];

beforeEach(() => {
  installShell();
  storeRuntimeAppConfig(remoteConfig({ tagPictureDownloadPrefix: PREFIX }));
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    frames[id - 1] = () => {};
  });
});

afterEach(() => {
  removeShell();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('NodeRow', () => {
  it('is a named button with the card classes that calls its handler', () => {
    const onClick = vi.fn();
    renderRow({ node: nodeOf({}), isActive: true, className: 'nodes-item', onClick });
    const button = screen.getByRole('button', { name: 'Choose Tokyo' });
    expect(button.className).toBe('node-row selectable-card selectable-card--active nodes-item');
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(button.querySelector('.nodes-flag .nodes-flag-fallback')).not.toBeNull();
  });

  it.each([
    [{ latencyMs: 1299 }, '1299 ms', 'good', 'fa-rocket'],
    [{ latencyMs: 1300 }, '1300 ms', 'warn', 'fa-plane-up'],
    [{ latencyMs: 2499 }, '2499 ms', 'warn', 'fa-plane-up'],
    [{ latencyMs: 2500 }, '2500 ms', 'high', 'fa-car-side'],
    [{ latencyMs: null }, '--', 'unknown', 'fa-circle-question'],
  ])('latency %j shows %s at level %s', (entry, text, level, icon) => {
    const { container } = renderRow({ node: nodeOf({}), latencyEntry: entry });
    const chip = container.querySelector('.node-latency');
    expect(chip?.className).toBe(`node-latency node-latency--${level}`);
    expect(chip?.textContent).toBe(text);
    expect(chip?.querySelector(`.${icon}`)?.getAttribute('aria-hidden')).toBe('true');
  });

  it.each([undefined, { latencyMs: 0 }])('shows no latency for %j', (entry) => {
    const { container } = renderRow({ node: nodeOf({}), latencyEntry: entry });
    expect(container.querySelector('.node-latency')).toBeNull();
  });

  it.each([
    ['REALITY before the encryption', { type: 'vless', tls: 'reality', encryption: 'none', network: 'tcp' }, ['VL', 'REALITY', 'TCP', 'node-1']],
    ['the encryption without tls', { type: 'vless', encryption: 'none' }, ['VL', 'NONE', 'node-1']],
    ['an unknown type and no network', { type: 'wireguard', id: ' spaced ' }, ['spaced']],
  ])('badges: %s', (_label, raw, badges) => {
    const { container } = renderRow({ node: nodeOf(raw) });
    expect([...container.querySelectorAll('.node-type-badge')].map((badge) => badge.textContent)).toEqual(badges);
  });

  it('shows one picture per distinct tag key, without referrer', () => {
    const { container } = renderRow({ node: nodeOf({ tag: 'Netflix, Disney+;Netflix' }) });
    const pictures = [...container.querySelectorAll('.node-tags img.node-tag-icon')];
    expect(pictures.map((picture) => [picture.getAttribute('src'), picture.getAttribute('alt')])).toEqual([
      [`${PREFIX}netflix`, 'Netflix'],
      [`${PREFIX}disney`, 'Disney+'],
    ]);
    for (const picture of pictures) {
      expect(picture.getAttribute('referrerpolicy')).toBe('no-referrer');
      expect(picture.getAttribute('loading')).toBe('lazy');
    }
    expect(container.querySelector('.node-tags-empty')).toBeNull();
  });

  it.each([
    ['an empty prefix', '  ', 'Netflix'],
    ['a script prefix', 'javascript:alert(1)//', 'Netflix'],
    ['a relative prefix', '/tags/', 'Netflix'],
    ['a data prefix', 'data:image/svg+xml,', 'Netflix'],
    ['a tag of separators and symbols', PREFIX, ' ,;| +++ '],
  ])('shows the no-picture text for %s', (_label, prefix, tag) => {
    storeRuntimeAppConfig(remoteConfig({ tagPictureDownloadPrefix: prefix }));
    const { container } = renderRow({ node: nodeOf({ tag }) });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.node-tags-empty')?.textContent).toBe('No tags');
  });

  it('shows the no-picture text for a node that came without a tag, whatever the fallback text', () => {
    const [node] = buildNodeList([{ node: [{ id: 'n' }] }], {}, null, { unnamedNode: 'x', noTag: 'Netflix', other: 'o' });
    const { container } = renderRow({ node });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.node-tags-empty')?.textContent).toBe('No tags');
  });

  it.each([
    ['a traffic rate with a limit', { traffic_rate: 1.5, speed_limit: 100 }, '1.5x Rate · Limit 100 Mbps'],
    ['no limit', {}, '1x Rate · Limit -- Mbps'],
    ['a fractional limit', { speed_limit: 12.5 }, '1x Rate · Limit 12.5 Mbps'],
  ])('rate line: %s', (_label, raw, text) => {
    const { container } = renderRow({ node: nodeOf(raw) });
    expect(container.querySelector('.node-rate-limit')?.textContent).toBe(text);
  });

  it('shows a dynamic case by name and no rate line when asked not to', () => {
    const node = nodeOf({ dynamic_rate_case: '7', speed_limit: 50 }, FIVE_RULES);
    const { container, unmount } = renderRow({ node });
    const caseName = container.querySelector('.node-rate-dynamic-case');
    expect(caseName?.className).toBe('node-rate-dynamic-case node-rate-dynamic-case--has-rule');
    expect(caseName?.textContent).toBe('Peak hours');
    expect(container.querySelector('.node-rate-limit')?.textContent).toBe('Peak hours · Limit 50 Mbps');
    unmount();

    const withoutRules = nodeOf({ dynamic_rate_case: '7' }, { '7': { name: 'Flat', rule: {} } });
    const rendered = renderRow({ node: withoutRules, showRateLimit: false });
    expect(rendered.container.querySelector('.node-rate-limit')).toBeNull();
    expect(rendered.container.querySelector('.node-dynamic-rule-mask')).toBeNull();
  });

  it('shows the rule overlay 500 ms after the pointer enters the case name and hides it on leaving', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const node = nodeOf({ dynamic_rate_case: '7' }, FIVE_RULES);
    const { container, rerender } = renderRow({ node });
    const mask = () => container.querySelector('.node-dynamic-rule-mask') as HTMLElement;
    const caseName = container.querySelector('.node-rate-dynamic-case') as HTMLElement;
    expect(mask().getAttribute('aria-hidden')).toBe('true');

    fireEvent.pointerEnter(caseName);
    act(() => vi.advanceTimersByTime(499));
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(false);
    act(() => vi.advanceTimersByTime(1));
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(true);
    expect(mask().querySelector('.node-dynamic-rule-title')?.textContent).toBe('Peak hours');

    fireEvent.pointerLeave(caseName);
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(false);

    // A timer running when the node changes never shows the new node's rules.
    fireEvent.pointerEnter(caseName);
    const other = nodeOf({ id: 'node-2', dynamic_rate_case: '7' }, FIVE_RULES);
    rerender(<NodeRow ariaLabel="Choose Tokyo" node={other} />);
    act(() => vi.advanceTimersByTime(1000));
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(false);
  });

  describe('rule table split', () => {
    // The rule body is 100 pixels high and its content `overflow` pixels more.
    let overflow = 0;
    beforeEach(() => {
      const measured = (extra: () => number) => ({
        configurable: true,
        get(this: HTMLElement) {
          return this.classList.contains('node-dynamic-rule-body') ? 100 + extra() : 0;
        },
      });
      Object.defineProperty(HTMLElement.prototype, 'scrollHeight', measured(() => overflow));
      Object.defineProperty(HTMLElement.prototype, 'clientHeight', measured(() => 0));
    });
    afterEach(() => {
      delete (HTMLElement.prototype as { scrollHeight?: number }).scrollHeight;
      delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
    });

    function tableRows(container: HTMLElement) {
      return [...container.querySelectorAll('.node-dynamic-rule-table')].map((table) => [
        table.className,
        [...table.querySelectorAll('tbody tr td:first-child')].map((cell) => cell.textContent),
      ]);
    }

    it.each([
      ['five overflowing rules split three and two', FIVE_RULES, 2, [
        ['node-dynamic-rule-table node-dynamic-rule-table--split', ['00:00-04:00', '04:00-08:00', '08:00-12:00']],
        ['node-dynamic-rule-table node-dynamic-rule-table--split', ['12:00-18:00', '18:00-24:00']],
      ]],
      ['an overflow of one pixel keeps one table', FIVE_RULES, 1, [
        ['node-dynamic-rule-table', ['00:00-04:00', '04:00-08:00', '08:00-12:00', '12:00-18:00', '18:00-24:00']],
      ]],
      ['a single rule never splits', { '7': { name: 'One', rule: { other: 2 } } }, 50, [
        ['node-dynamic-rule-table', ['Other']],
      ]],
    ])('%s', (_label, cases, extra, tables) => {
      overflow = extra;
      const { container } = renderRow({ node: nodeOf({ dynamic_rate_case: '7' }, cases) });
      expect(tableRows(container)).toHaveLength(1);
      act(() => frames.forEach((frame) => frame(0)));
      expect(tableRows(container)).toEqual(tables);
      const head = [...container.querySelectorAll('.node-dynamic-rule-table thead th')].map((cell) => cell.textContent);
      expect(head.slice(0, 2)).toEqual(['Period', 'Rate']);
    });
  });

  it('is not drawn again when a traffic tick re-renders the view around it', () => {
    const node = nodeOf({ tag: 'Netflix' });
    const onClick = () => {};
    let tick!: () => void;
    function HomeView() {
      const [samples, setSamples] = useState(0);
      tick = () => setSamples((count) => count + 1);
      return (
        <div data-samples={samples}>
          <NodeRow node={node} latencyEntry={{ latencyMs: 80 }} ariaLabel="Choose Tokyo" onClick={onClick} />
        </div>
      );
    }
    render(<HomeView />, { wrapper: Providers });
    const before = renders.flag;
    act(() => tick());
    act(() => tick());
    expect(renders.flag).toBe(before);
  });
});
