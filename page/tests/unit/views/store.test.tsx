// @vitest-environment jsdom
// jsdom: happy-dom parses too loosely for DOMPurify to see the elements it must remove.
import { fireEvent, render, screen, within } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { translate } from '../../../src/i18n/translate';
import { ProductsScreen, type ProductsScreenProps } from '../../../src/views/ProductsScreen/ProductsScreen';
import { sanitizeStoreHtml } from '../../../src/views/StoreScreen/sanitizeStoreHtml';
import { StoreScreen, type StoreScreenProps } from '../../../src/views/StoreScreen/StoreScreen';
import { storeProductView } from '../../../src/views/StoreScreen/storeProduct';
import { answer, failed, installShell, ok, payloadOf, Providers, removeShell, settle } from '../bridgeHarness';
import type { FakeShell } from '../fakeShell';

const t = (key: string, params?: Record<string, unknown>) => translate(EN_MESSAGES, key, params);

describe('sanitizeStoreHtml', () => {
  it('keeps text formatting and drops scripts, attributes, links and pictures', () => {
    const html =
      '<p onclick="steal()">Fast <b>nodes</b> and <i>more</i></p>' +
      '<script>window.stolen = 1</script>' +
      '<ul data-x="1" aria-label="list"><li>One</li><li><strong>Two</strong></li></ul>' +
      '<a href="https://evil.example/">site</a><img src="https://evil.example/x.png" onerror="steal()">' +
      '<style>p{}</style><iframe src="https://evil.example/"></iframe><form><input></form>';
    expect(sanitizeStoreHtml(html)).toBe(
      '<p>Fast <b>nodes</b> and <i>more</i></p><ul><li>One</li><li><strong>Two</strong></li></ul>site',
    );
  });

  it.each([
    ['<img/src=x onerror=alert(1)>after', 'after'],
    ['<p title="a>b" onclick="x()">text</p>', '<p>b" onclick="x()"&gt;text</p>'],
    ['<p onclick="a<b">text</p>', '<p>text</p>'],
    ['<scr<script>ipt>alert(1)</script>', 'ipt&gt;alert(1)'],
    ['<svg><script>alert(1)</script></svg><u>kept</u>', '<u>kept</u>'],
    ['<!-- <p onclick="x()"> --><em>e</em>', '<em>e</em>'],
  ])('%j gives %j', (html, clean) => {
    expect(sanitizeStoreHtml(html)).toBe(clean);
  });
});

describe('store product', () => {
  it.each([
    [{ name: ' Plain ', description: ' <p>d</p> ' }, 'Plain', '<p>d</p>', null],
    [
      { translations: { chinese: { name: '中文' }, english: { name: 'English', description: '<p>en</p>' } }, name: 'Default' },
      'English',
      '<p>en</p>',
      null,
    ],
    [{ translations: { russian: { name: 'Русский' } } }, 'Русский', '<p>No product description available</p>', null],
    [{ name: '  ' }, 'Unnamed product', '<p>No product description available</p>', null],
    [{ name: 'P', average_monthly_price: '9.5', pricing: { USD: {}, CNY: {} } }, 'P', '<p>No product description available</p>', 'Avg/mo 9.50 USD'],
    [{ name: 'P', average_monthly_price: 12 }, 'P', '<p>No product description available</p>', null],
    [{ name: 'P', average_monthly_price: 'free', pricing: { USD: {} } }, 'P', '<p>No product description available</p>', null],
    [{ name: 'P', average_monthly_price: 3, pricing: {} }, 'P', '<p>No product description available</p>', null],
  ])('%j shows %j', (record, name, description, price) => {
    expect(storeProductView(record, 'en-US', t as never)).toEqual(
      expect.objectContaining({ name, descriptionHtml: description, priceText: price }),
    );
  });

  it('reads the price only from the record itself, never its prototype', () => {
    const record = Object.create({ average_monthly_price: 5 }) as Record<string, unknown>;
    record.pricing = { USD: {} };
    expect(storeProductView(record, 'en-US', t as never).priceText).toBeNull();
  });
});

function StoreHarness(props: Omit<StoreScreenProps, 'isMountedRef'>) {
  const mounted = useRef(true);
  return <StoreScreen {...props} isMountedRef={mounted} />;
}

function storeProps(changes: Partial<StoreScreenProps> = {}): Omit<StoreScreenProps, 'isMountedRef'> {
  return {
    products: [
      { pid: '12', name: 'Basic' },
      { pid: 13, name: 'Pro' },
      { pid: 'none', name: 'Broken' },
    ],
    isLoading: false,
    errorMessage: null,
    onRetry: vi.fn(),
    onBack: vi.fn(),
    ...changes,
  };
}

let shell: FakeShell;

beforeEach(() => {
  shell = installShell();
});

afterEach(() => {
  removeShell();
});

const orderButtonOf = (name: string) =>
  within(screen.getByRole('article', { name: `Product ${name}` })).getByRole('button');

describe('StoreScreen', () => {
  it('orders through the signed-in cart link; a second order moves the spinner and the first answer leaves it', async () => {
    render(<StoreHarness {...storeProps()} />, { wrapper: Providers });
    fireEvent.click(orderButtonOf('Basic'));
    await settle();
    const first = shell.lastChannelCall('auth:getAutoAuth');
    expect(payloadOf(first)).toEqual({ redirectPath: 'cart.php?a=add&pid=12' });
    expect(orderButtonOf('Basic').getAttribute('aria-label')).toBe('Opening the order page');

    fireEvent.click(orderButtonOf('Pro'));
    await settle();
    const second = shell.lastChannelCall('auth:getAutoAuth');
    expect(payloadOf(second)).toEqual({ redirectPath: 'cart.php?a=add&pid=13' });
    expect(orderButtonOf('Basic').getAttribute('aria-label')).toBe('Order this product');
    expect((orderButtonOf('Pro') as HTMLButtonElement).disabled).toBe(true);

    await answer(first, ok(null));
    expect(orderButtonOf('Pro').getAttribute('aria-label')).toBe('Opening the order page');
    await answer(second, failed('AUTH_REAUTH_REQUIRED', 'Please login again to continue'));
    expect(orderButtonOf('Pro').getAttribute('aria-label')).toBe('Order this product');
    expect(screen.getByText(EN_MESSAGES['error.AUTH_REAUTH_REQUIRED' as keyof typeof EN_MESSAGES] ?? 'Please login again to continue')).toBeTruthy();

    const before = shell.callsOf('ipc_invoke').length;
    fireEvent.click(orderButtonOf('Broken'));
    await settle();
    expect(shell.callsOf('ipc_invoke').length).toBe(before);
  });

  it('shows exactly one of loading, error with Retry, empty or the list', () => {
    const onRetry = vi.fn();
    const view = render(<StoreHarness {...storeProps({ isLoading: true, errorMessage: 'ignored' })} />, { wrapper: Providers });
    expect(screen.getByRole('status', { name: 'Loading products' }).textContent).toBe('Loading products…');
    expect(screen.queryByRole('list')).toBeNull();
    view.rerender(<StoreHarness {...storeProps({ errorMessage: 'Service down', onRetry })} />);
    expect(screen.getByText('Could Not Load Products')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    view.rerender(<StoreHarness {...storeProps({ products: [] })} />);
    expect(screen.getByText('No Products')).toBeTruthy();
    view.rerender(<StoreHarness {...storeProps({ products: [{ pid: 1, name: 'Solo' }] })} />);
    const card = screen.getByRole('article', { name: 'Product Solo' });
    expect(card.querySelector('.store-card__description')?.innerHTML).toBe('<p>No product description available</p>');
    expect(card.querySelector('.store-card__price')?.getAttribute('aria-hidden')).toBe('true');
  });

  it('renders names as text, never as markup', () => {
    render(<StoreHarness {...storeProps({ products: [{ pid: 1, name: '<img src=x onerror=alert(1)>' }] })} />, {
      wrapper: Providers,
    });
    expect(document.querySelector('.store-card__name')?.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('img')).toBeNull();
  });
});

function productsProps(changes: Partial<ProductsScreenProps> = {}): ProductsScreenProps {
  return {
    packages: [
      { sid: 1, package_name: 'One' },
      { sid: 2, package_name: 'Two' },
    ],
    productCatalog: [],
    selectedPackageIndex: 1,
    onSelectPackage: vi.fn(),
    onBack: vi.fn(),
    onOpenStore: vi.fn(),
    ...changes,
  };
}

describe('ProductsScreen', () => {
  it('marks the card at the selected index, none for null, and hands a picked index on', () => {
    HTMLElement.prototype.scrollIntoView = vi.fn();
    const onSelectPackage = vi.fn();
    const view = render(<ProductsScreen {...productsProps({ onSelectPackage })} />, { wrapper: Providers });
    const active = () => document.querySelectorAll('.products-row.selectable-card--active');
    expect(active()).toHaveLength(1);
    expect(active()[0].textContent).toContain('Two');
    expect(HTMLElement.prototype.scrollIntoView).toHaveBeenCalledWith({ block: 'center', inline: 'nearest' });
    fireEvent.click(screen.getAllByRole('button', { name: /One/ })[0]);
    expect(onSelectPackage).toHaveBeenCalledWith(0);
    view.rerender(<ProductsScreen {...productsProps({ selectedPackageIndex: null })} />);
    expect(active()).toHaveLength(0);
  });

  it('shows the empty state and opens the store from its cart', () => {
    const onOpenStore = vi.fn();
    render(<ProductsScreen {...productsProps({ packages: [], selectedPackageIndex: null, onOpenStore })} />, {
      wrapper: Providers,
    });
    expect(screen.getByText('No Packages')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open the store' }));
    expect(onOpenStore).toHaveBeenCalledTimes(1);
  });
});
