// Matching of X.501 names as RFC 5280 §7.1 asks of issuer and subject
// names: the same RDNs in the same order, each RDN the same set of
// attribute types; string values (PrintableString, UTF8String,
// TeletexString taken as Latin-1, IA5String, VisibleString, BMPString,
// UniversalString) compared as text whatever their ASN.1 type, with
// leading and trailing white space dropped, inner runs of white space
// taken as one space, and case folded (Unicode simple folding of the C.UTF-8
// locale). Other values (BIT STRING, OCTET STRING, any other element) match
// only byte for byte, with their tag.
//
// Use this wherever a name found in one object must name the same entity
// as a name in another (issuer of a certificate against a CA subject, a CRL
// issuer, the issuer in an ESS or XML-DSig issuer-serial).
#pragma once

#include <string>

class Name;
class DistinguishedName;

// A comparison key: two names match exactly when their keys are equal
// (keep it to match one name against many). Null or empty names give "".
std::string nameMatchKey(const Name* name);
std::string nameMatchKey(const DistinguishedName* rdns);

// Both present and matching.
bool namesMatch(const Name* a, const Name* b);
