import { toTrimmedText } from '../shared/values';

// Every reader of the back end's session replies goes through one of these, so a field of the
// wrong kind never reaches the selection or a view.

export type SessionUser = Readonly<Record<string, unknown>>;

export type SessionPackages = {
  dynamicRateCases: Readonly<Record<string, unknown>>;
  packages: readonly unknown[];
  packagesHash: string;
  responseAt: number | null;
  serverTimezone: string | null;
};

export type SessionSummary = {
  packagesHash: string;
  purchasableProducts: readonly unknown[];
  serverTimezone: string | null;
  user: SessionUser | null;
};

export type LoginReply = SessionPackages & {
  purchasableProducts: readonly unknown[];
  user: SessionUser | null;
};

// What the selection receives; the hash stays with the session.
export type AuthenticatedSessionPackages = Omit<SessionPackages, 'packagesHash'>;

function field(value: unknown, key: string): unknown {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[key] : undefined;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function arrayOf(value: unknown): readonly unknown[] {
  return Array.isArray(value) ? value : [];
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback;
}

export function normalizeSessionPackages(reply: unknown): SessionPackages {
  const dynamicRateCases = field(reply, 'dynamicRateCases');
  const responseAt = field(reply, 'responseAt');
  return {
    dynamicRateCases: isPlainObject(dynamicRateCases) ? dynamicRateCases : {},
    packages: arrayOf(field(reply, 'packages')),
    packagesHash: textOr(field(reply, 'packagesHash'), ''),
    responseAt: typeof responseAt === 'number' && Number.isFinite(responseAt) ? responseAt : null,
    serverTimezone: toTrimmedText(field(reply, 'serverTimezone')),
  };
}

export function normalizeSessionSummary(reply: unknown): SessionSummary {
  const user = field(reply, 'user');
  return {
    packagesHash: textOr(field(reply, 'packagesHash'), ''),
    purchasableProducts: arrayOf(field(reply, 'purchasableProducts')),
    serverTimezone: toTrimmedText(field(reply, 'serverTimezone')),
    user: isPlainObject(user) ? user : null,
  };
}

export function normalizeLoginReply(reply: unknown): LoginReply {
  const summary = normalizeSessionSummary(reply);
  return {
    ...normalizeSessionPackages(reply),
    purchasableProducts: summary.purchasableProducts,
    user: summary.user,
  };
}

export function selectionPackagesOf(packages: SessionPackages): AuthenticatedSessionPackages {
  return {
    dynamicRateCases: packages.dynamicRateCases,
    packages: packages.packages,
    responseAt: packages.responseAt,
    serverTimezone: packages.serverTimezone,
  };
}

// Whole invoices only; anything that is not a finite number counts as none.
export function dueInvoiceCount(user: SessionUser | null): number {
  const value = user?.numDueInvoices;
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.max(0, Math.trunc(value));
}
