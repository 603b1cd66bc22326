import { useI18n } from '../i18n/I18nProvider';
import type { DynamicRateRule } from '../nodes/buildNodeList';

type DynamicRuleTableProps = { rules: readonly DynamicRateRule[]; isSplit?: boolean };

// The time-of-day rows of a dynamic rate case.
export function DynamicRuleTable({ rules, isSplit = false }: DynamicRuleTableProps) {
  const { t } = useI18n();
  const className = isSplit
    ? 'node-dynamic-rule-table node-dynamic-rule-table--split'
    : 'node-dynamic-rule-table';
  return (
    <table className={className}>
      <thead>
        <tr>
          <th scope="col">{t('node.dynamic.table.period')}</th>
          <th scope="col" className="node-dynamic-rule-table__rate">
            {t('node.dynamic.table.rate')}
          </th>
        </tr>
      </thead>
      <tbody>
        {rules.map((rule, index) => (
          <tr key={`${index}:${rule.period}`}>
            <td>{rule.period}</td>
            <td className="node-dynamic-rule-table__rate">{rule.rateText}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
