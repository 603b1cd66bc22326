import { act, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { FlagIcon } from '../../src/flags/FlagIcon';

type Settle = { resolve: (address: string) => void; reject: (reason: unknown) => void };

// Picture modules that settle only when the test says so.
const pictures = vi.hoisted(() => {
  const pending = new Map<string, Settle[]>();
  const loader = (code: string) => () =>
    new Promise<{ default: string }>((resolve, reject) => {
      const list = pending.get(code) ?? [];
      list.push({ resolve: (address) => resolve({ default: address }), reject });
      pending.set(code, list);
    });
  return {
    pending,
    loaders: { es: loader('es'), fr: loader('fr'), gb: loader('gb'), de: loader('de') },
  };
});

vi.mock('../../src/flags/flagPictures', () => ({ FLAG_LOADERS: pictures.loaders }));

function settle(code: string, outcome: string | Error) {
  const next = pictures.pending.get(code)?.shift();
  if (!next) throw new Error(`no load of ${code} is waiting`);
  return act(async () => {
    if (outcome instanceof Error) next.reject(outcome);
    else next.resolve(outcome);
  });
}

const classes = {
  className: 'nodes-flag',
  imageClassName: 'nodes-flag-image',
  fallbackClassName: 'nodes-flag-fallback',
};

describe('FlagIcon', () => {
  it('shows the placeholder while loading, then the picture, lazily and hidden from assistive technology', async () => {
    const { container } = render(<FlagIcon countryCode=" GB " {...classes} />);
    expect(container.innerHTML).toBe(
      '<span class="nodes-flag" aria-hidden="true"><span class="nodes-flag-fallback"></span></span>',
    );
    await settle('gb', 'data:image/svg+xml,gb');
    const img = container.querySelector('img.nodes-flag-image')!;
    expect(img.getAttribute('src')).toBe('data:image/svg+xml,gb');
    expect(img.getAttribute('alt')).toBe('');
    expect(img.getAttribute('loading')).toBe('lazy');
    expect(img.getAttribute('decoding')).toBe('async');
    expect(container.querySelector('.nodes-flag-fallback')).toBeNull();

    // Same code in another spelling: answered from the cache, no second load.
    const again = render(<FlagIcon countryCode="gb" {...classes} />);
    await act(async () => {});
    expect(again.container.querySelector('img')?.getAttribute('src')).toBe('data:image/svg+xml,gb');
    expect(pictures.pending.get('gb')).toEqual([]);
  });

  it('drops the result of a code it no longer shows', async () => {
    const { container, rerender } = render(<FlagIcon countryCode="es" {...classes} />);
    rerender(<FlagIcon countryCode="fr" {...classes} />);
    await settle('fr', 'data:fr');
    await settle('es', 'data:es');
    expect(container.querySelector('img')?.getAttribute('src')).toBe('data:fr');

    // Back to the first code: its picture, now cached, replaces the other at once.
    rerender(<FlagIcon countryCode="ES" {...classes} />);
    await act(async () => {});
    expect(container.querySelector('img')?.getAttribute('src')).toBe('data:es');
  });

  it('keeps the placeholder for no code, an unknown code and a failed load, and retries the failed one', async () => {
    for (const value of ['UK', 'GBR', 'Japan', undefined]) {
      const { container } = render(<FlagIcon countryCode={value} {...classes} />);
      await act(async () => {});
      expect(container.querySelector('img')).toBeNull();
      expect(container.querySelector('.nodes-flag-fallback')).not.toBeNull();
    }

    const first = render(<FlagIcon countryCode="de" {...classes} />);
    await settle('de', new Error('module failed'));
    expect(first.container.querySelector('img')).toBeNull();
    const second = render(<FlagIcon countryCode="de" {...classes} />);
    await settle('de', 'data:de');
    expect(second.container.querySelector('img')?.getAttribute('src')).toBe('data:de');
  });
});
