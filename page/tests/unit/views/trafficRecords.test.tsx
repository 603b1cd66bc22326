import { act, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../../../src/i18n/I18nProvider';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import {
  chartLayout,
  dailyPoints,
  formatRate,
  isPackageDataFresh,
  readUsageRecords,
  recentRows,
} from '../../../src/views/traffic/trafficRecords';
import { TrafficRecordsScreen, type TrafficRecordsScreenProps } from '../../../src/views/traffic/TrafficRecordsScreen';
import { settlePage as settle } from '../settle';
import { removeShell, ScriptedShell } from '../scriptedShell';

function Providers({ children }: { children: ReactNode }) {
  return (
    <SettingsProvider>
      <I18nProvider>{children}</I18nProvider>
    </SettingsProvider>
  );
}

afterEach(() => {
  removeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const NOW_MS = Date.UTC(2024, 0, 10, 12, 0, 0);

describe('usage records', () => {
  it('reads every object leniently and skips the rest', () => {
    expect(readUsageRecords([{ u: '1024', t: '1700000000.9' }, 5, null, [1], { d: -4, node: '  Tokyo ', count_rate: '1.5' }])).toEqual([
      { uploadBytes: 1024, downloadBytes: 0, totalBytes: 1024, nodeName: '', countRate: null, timestampSeconds: 1700000000 },
      { uploadBytes: 0, downloadBytes: 0, totalBytes: 0, nodeName: 'Tokyo', countRate: 1.5, timestampSeconds: 0 },
    ]);
    expect(readUsageRecords(undefined)).toEqual([]);
    expect(readUsageRecords({ u: 1 })).toEqual([]);
  });

  it.each([
    [NOW_MS / 1000 - 299, true],
    [NOW_MS / 1000 - 300, true],
    [NOW_MS / 1000 - 301, false],
    [null, false],
    [Number.NaN, false],
  ])('responseAt %s is fresh: %s', (responseAt, fresh) => {
    expect(isPackageDataFresh(responseAt, NOW_MS)).toBe(fresh);
  });

  it('sorts the daily points oldest first and the recent rows newest first', () => {
    const pkg = { usage_day: [{ t: 200 }, { t: 100 }], usage_log: [{ t: 100, node: 'a' }, { t: 200, node: 'b' }] };
    expect(dailyPoints(pkg, 'UTC').map((p) => p.timestampSeconds)).toEqual([100, 200]);
    expect(recentRows(pkg, 'UTC').map((p) => p.nodeName)).toEqual(['b', 'a']);
  });

  it('labels in the service zone: +08:00 moves 16:00 UTC to the next day at midnight', () => {
    const at = Date.UTC(2024, 0, 1, 16, 0) / 1000;
    const utcWall = (options: Intl.DateTimeFormatOptions) =>
      new Intl.DateTimeFormat(undefined, { ...options, timeZone: 'UTC' }).format(Date.UTC(2024, 0, 2, 0, 0));
    const pkg = { usage_day: [{ t: at }], usage_log: [{ t: at }, { t: 0 }] };
    expect(dailyPoints(pkg, '+08:00')[0].label).toBe(utcWall({ month: '2-digit', day: '2-digit' }));
    const [row, zero] = recentRows(pkg, '+08:00');
    expect(row.label).toBe(
      utcWall({ month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }),
    );
    expect(row.label).toContain('00:00');
    expect(zero.label).toBe('');
    // A named zone and "PRC" give the same wall time; no zone gives the machine's.
    expect(recentRows(pkg, 'PRC')[0].label).toBe(row.label);
    const local = new Date(at * 1000);
    const pad = (n: number) => String(n).padStart(2, '0');
    expect(recentRows(pkg, null)[0].label).toContain(`${pad(local.getHours())}:${pad(local.getMinutes())}`);
  });

  it.each([
    [null, '-'],
    [Number.POSITIVE_INFINITY, '-'],
    [1, '1x'],
    [1.5, '1.5x'],
    [0.333, '0.33x'],
    [2.005, '2x'],
  ])('rate %s is %s', (rate, text) => {
    expect(formatRate(rate as number | null)).toBe(text);
  });
});

describe('chart layout', () => {
  it('puts one point in the middle with the whole width as its hit area', () => {
    const layout = chartLayout([10], 0);
    expect(layout.width).toBe(360);
    expect(layout.points).toEqual([{ x: 180, y: 16 }]);
    expect(layout.hitWidth).toBe(360);
  });

  it.each([
    [8, 0, 508],
    [10, 0, 636],
    [8, 600, 600],
    [2, 0, 360],
  ])('%i points in a %i-pixel area draw %i wide', (count, visible, width) => {
    const layout = chartLayout(Array.from({ length: count }, (_, i) => i), visible);
    expect(layout.width).toBe(width);
    expect(layout.points[0].x).toBe(30);
    expect(layout.points[count - 1].x).toBe(width - 30);
    expect(layout.hitWidth).toBe(Math.min(64, Math.max(44, (width - 60) / (count - 1))));
  });

  it('puts all-zero totals on the bottom grid line and the largest on the top one', () => {
    expect(chartLayout([0, 0, 0], 0).points.map((p) => p.y)).toEqual([134, 134, 134]);
    const layout = chartLayout([0, 50, 100], 0);
    expect(layout.points.map((p) => p.y)).toEqual([134, 75, 16]);
    expect(layout.gridY).toEqual([16, 75, 134]);
    expect(layout.path).toBe('M30.00 134.00 L180.00 75.00 L330.00 16.00');
  });
});

describe('TrafficRecordsScreen', () => {
  const pkg = {
    usage_day: [
      { t: 1704067200, u: 100, d: 2048 },
      { t: 1704153600, u: '1024' },
    ],
    usage_log: [
      { t: 1704153600, u: '1024', node: 'Tokyo 01', count_rate: 1.5 },
      { t: 1704067200, d: 1048576 },
    ],
  };

  async function renderScreen(props: Partial<TrafficRecordsScreenProps> = {}) {
    new ScriptedShell();
    const onRefresh = vi.fn();
    const all: TrafficRecordsScreenProps = {
      selectedPackage: pkg,
      serverTimezone: 'UTC',
      responseAt: Date.now() / 1000 - 10,
      isRefreshing: false,
      onRefresh,
      onBack: vi.fn(),
      ...props,
    };
    const view = render(
      <Providers>
        <TrafficRecordsScreen {...all} />
      </Providers>,
    );
    await settle();
    const rerender = async (changes: Partial<TrafficRecordsScreenProps>) => {
      Object.assign(all, changes);
      view.rerender(
        <Providers>
          <TrafficRecordsScreen {...all} />
        </Providers>,
      );
      await settle();
    };
    return { onRefresh, rerender };
  }

  it.each([
    [299, false],
    [301, true],
    [null, true],
  ])('data %s s old: loading and a refresh on opening is %s', async (age, stale) => {
    const responseAt = age === null ? null : Date.now() / 1000 - age;
    const { onRefresh, rerender } = await renderScreen({ responseAt });
    expect(onRefresh).toHaveBeenCalledTimes(stale ? 1 : 0);
    expect(screen.queryByText('Updating Records') !== null).toBe(stale);
    expect(screen.queryByText('Daily Traffic') !== null).toBe(!stale);
    if (!stale) return;
    // It ends when the refresh ends, failed or not, and does not come back.
    await rerender({ isRefreshing: true });
    expect(screen.getByText('Updating Records')).toBeTruthy();
    await rerender({ isRefreshing: false });
    expect(screen.getByText('Daily Traffic')).toBeTruthy();
    expect(screen.getByText('Recent Usage')).toBeTruthy();
    await rerender({ isRefreshing: true, responseAt: null });
    expect(screen.queryByText('Updating Records')).toBeNull();
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it('shows the rows newest first with sizes, the unknown node and the rate', async () => {
    await renderScreen();
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((row) => [...row.querySelectorAll('td')].slice(1).map((cell) => cell.textContent))).toEqual([
      ['Tokyo 01', '0 B', '1.00 KB', '1.5x'],
      ['Unknown node', '1.00 MB', '0 B', '-'],
    ]);
    expect(screen.getByText(/Actual billed traffic/)).toBeTruthy();
  });

  it('labels each hit area and follows the pointer and the focus in the live status line', async () => {
    await renderScreen();
    const hits = [...document.querySelectorAll<HTMLButtonElement>('.daily-traffic-chart-hit')];
    expect(hits).toHaveLength(2);
    expect(hits[1].getAttribute('aria-label')).toMatch(/Download 0 B Upload 1\.00 KB$/);
    const status = document.querySelector('.daily-traffic-chart-detail') as HTMLElement;
    expect(status.getAttribute('aria-live')).toBe('polite');
    expect(status.textContent).toBe('Download0 BUpload1.00 KB');
    fireEvent.pointerEnter(hits[0]);
    expect(status.textContent).toBe('Download2.00 KBUpload100 B');
    expect(document.querySelectorAll('.daily-traffic-chart-dot--active')).toHaveLength(1);
    fireEvent.focus(hits[1]);
    expect(status.textContent).toContain('1.00 KB');
  });

  it('shows the empty states, and the no-package state before everything', async () => {
    const { rerender } = await renderScreen({ selectedPackage: { usage_log: 'none' } });
    expect(screen.getByText('No Daily Traffic Yet')).toBeTruthy();
    expect(screen.getByText('No Recent Usage')).toBeTruthy();
    await rerender({ selectedPackage: null, responseAt: null });
    expect(screen.getByText('No Package')).toBeTruthy();
    expect(screen.queryByText('Updating Records')).toBeNull();
  });

  it('disables the refresh button with a spinner while refreshing', async () => {
    const { onRefresh, rerender } = await renderScreen();
    act(() => screen.getByRole('button', { name: 'Refresh' }).click());
    expect(onRefresh).toHaveBeenCalledTimes(1);
    await rerender({ isRefreshing: true });
    const button = screen.getByRole('button', { name: 'Refreshing' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.querySelector('.loading-spinner')).not.toBeNull();
  });
});
