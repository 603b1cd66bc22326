import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProductCard, type ProductCardProps } from '../../../src/components/ProductCard';
import { installShell, Providers, removeShell } from '../bridgeHarness';

const renders = vi.hoisted(() => ({ icon: 0 }));

// Counts the card's own renders through the icons it draws every time.
vi.mock('../../../src/icons/Icon', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../../src/icons/Icon')>();
  return {
    ...real,
    Icon: (props: Parameters<typeof real.Icon>[0]) => {
      renders.icon += 1;
      return real.Icon(props);
    },
  };
});

function renderCard(props: ProductCardProps) {
  return render(<ProductCard onClick={() => {}} {...props} />, { wrapper: Providers });
}

function donutOf(container: HTMLElement) {
  const donut = container.querySelector('.product-card-donut') as HTMLElement;
  return {
    text: donut.textContent,
    angle: donut.style.getPropertyValue('--product-card-remaining-angle'),
    color: donut.style.getPropertyValue('--product-card-remaining-color'),
  };
}

function metaLines(container: HTMLElement) {
  return [...container.querySelectorAll('.product-card-meta')].map((line) => [
    line.querySelector('i')?.className.split(' ')[1],
    line.textContent,
  ]);
}

beforeEach(() => {
  installShell();
});

afterEach(() => {
  removeShell();
});

describe('ProductCard', () => {
  it.each([
    ['remaining above the total', { all_traffic: 100, remaining_traffic: 150 }, '100%+', '360deg', 'var(--color-usage-ok)'],
    ['a percentage of 0.4 is not above 40', { percentage: 0.4 }, '40%', '144deg', 'var(--color-usage-warning)'],
    ['a percentage outside 0..1 is ignored', { percentage: 40, transfer_enable: 200, upload: 20, download: '30' }, '75%', '270deg', 'var(--color-usage-ok)'],
    ['more used than enabled', { transfer_enable: 100, upload: 80, download: 40 }, '0%', '0deg', 'var(--color-usage-low)'],
    ['just above 15', { all_traffic: 1000, remaining_traffic: 151 }, '15%', '54.36deg', 'var(--color-usage-warning)'],
    ['exactly 15', { all_traffic: 100, remaining_traffic: 15 }, '15%', '54deg', 'var(--color-usage-low)'],
    ['nothing to go on', { all_traffic: 0, remaining_traffic: 10 }, '--', '0deg', 'var(--color-usage-unknown)'],
  ])('donut: %s', (_label, pkg, text, angle, color) => {
    const { container } = renderCard({ pkg: { sid: 1, ...pkg } });
    expect(donutOf(container)).toEqual({ text, angle, color });
  });

  it.each([
    [{ remaining_traffic: '12.345' }, '12.35 GB'],
    [{ remaining_traffic: 7 }, '7 GB'],
    [{ remaining_traffic: ' ' }, '-- GB'],
    [{}, '-- GB'],
  ])('remaining traffic %j is shown as %s', (pkg, text) => {
    const { container } = renderCard({ pkg });
    expect(container.querySelector('.product-card-remaining')?.textContent).toBe(text);
  });

  it('shows sid 0 as badge and service id, with the reset in 0 days for -2', () => {
    const { container } = renderCard({ pkg: { sid: 0, package_name: ' Basic ', days_to_traffic_reset: -2 } });
    expect(container.querySelector('.product-card-sid-badge')?.textContent).toBe('0');
    expect(container.querySelector('.product-card-name')?.textContent).toBe('Basic');
    expect(metaLines(container)).toEqual([
      ['fa-hashtag', 'Service ID: 0'],
      ['fa-clock-rotate-left', 'Resets in 0 day(s)'],
    ]);
    expect(screen.getByRole('button', { name: 'Select product Basic Service ID: 0' })).not.toBeNull();
  });

  it('prefers the remark and the catalogue name in the page language', () => {
    const catalog = [
      { pid: 9, translations: { english: { name: 'Wrong' } } },
      { pid: '3', translations: { chinese: { name: '高级' }, english: { name: ' Premium ' } } },
    ];
    const { container } = renderCard({
      pkg: { sid: ' 12 ', pid: 3, package_name: 'premium-v2', service_remark_name: ' Home ', days_to_traffic_reset: 4.8 },
      productCatalog: catalog,
      ariaLabel: 'Open the package',
    });
    expect(container.querySelector('.product-card-name')?.textContent).toBe('Premium');
    expect(container.querySelector('.product-card-sid-badge')?.textContent).toBe('12');
    expect(metaLines(container)).toEqual([
      ['fa-pen-to-square', 'Home'],
      ['fa-clock-rotate-left', 'Resets in 4 day(s)'],
    ]);
    expect(screen.getByRole('button').getAttribute('aria-label')).toBe('Open the package');
  });

  it.each([
    ['no package at all', null, 'Unnamed package', [['fa-clock-rotate-left', 'Reset date unknown']]],
    ['a catalogue entry without a usable name', { pid: 3, package_name: 'Fallback', sid: '' }, 'Fallback', [['fa-clock-rotate-left', 'Reset date unknown']]],
  ])('%s', (_label, pkg, name, lines) => {
    const { container } = renderCard({ pkg, productCatalog: [{ pid: 3, translations: { english: { name: ' ' } } }] });
    expect(container.querySelector('.product-card-name')?.textContent).toBe(name);
    expect(container.querySelector('.product-card-sid-badge')).toBeNull();
    expect(metaLines(container)).toEqual(lines);
  });

  it.each([
    ['over the limit', { excessive_use_speed_limit: 2.5 }, ['fa-gauge', 'Over limit: 2.50 Mbps']],
    ['the text "0" gives the per-type limits', { excessive_use_speed_limit: '0', other_speed_limit: 100 }, ['fa-server', 'SS -- Mbps, Others 100 Mbps']],
    ['a negative limit gives no line', { excessive_use_speed_limit: -1 }, null],
    ['a missing limit gives no line', {}, null],
  ])('limit line: %s', (_label, pkg, line) => {
    const { container } = renderCard({ pkg });
    const limit = container.querySelector('.product-card-limit');
    if (line === null) {
      expect(limit).toBeNull();
    } else {
      expect([limit?.querySelector('i')?.className.split(' ')[1], limit?.textContent]).toEqual(line);
    }
  });

  it('is disabled without a handler and clickable with one', () => {
    const { container, unmount } = render(<ProductCard pkg={{ sid: 1 }} isActive className="home-card" />, { wrapper: Providers });
    const button = container.querySelector('button') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.className).toBe('product-card selectable-card selectable-card--active home-card');
    unmount();

    const onClick = vi.fn();
    renderCard({ pkg: { sid: 1 }, onClick });
    const clickable = screen.getByRole('button');
    expect(clickable.className).toBe('product-card selectable-card product-card--clickable');
    fireEvent.click(clickable);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('is not drawn again when a traffic tick re-renders the view around it', () => {
    const pkg = { sid: 1, excessive_use_speed_limit: 0 };
    const catalog: unknown[] = [];
    const onClick = () => {};
    let tick!: () => void;
    function HomeView() {
      const [samples, setSamples] = useState(0);
      tick = () => setSamples((count) => count + 1);
      return (
        <div data-samples={samples}>
          <ProductCard pkg={pkg} productCatalog={catalog} onClick={onClick} isActive />
        </div>
      );
    }
    render(<HomeView />, { wrapper: Providers });
    const before = renders.icon;
    act(() => tick());
    act(() => tick());
    expect(renders.icon).toBe(before);
  });
});
