#!/usr/bin/python3
"""Templates and attack copies of the XAdES fixtures (make-xades.sh).

  xades.py templates PKIDIR OUTDIR   writes OUTDIR/NAME.tmpl.xml (and doc files)
  xades.py stampcopy FILE OUT        OUT: FILE with one more Signature over
                                     "#sigvalue" (its canonical SignatureValue
                                     is that Signature's digest input)
  xades.py stamp FILE TOKEN OUT      OUT: FILE with TOKEN (DER) as its
                                     SignatureTimeStamp
  xades.py attacks OUTDIR PORT PKIDIR  writes the attack copies (attack-*.xml)
  xades.py encodings OUTDIR          writes the copies of enveloped-c14n10.xml
                                     in other encoding forms
  xades.py signer CERT OUT           OUT: stamped.xml's template for the
                                     signer CERT (PEM)
  xades.py large PKIDIR OUT LINES    OUT: an enveloped invoice template of
                                     LINES lines (benchmarks)
  xades.py many PKIDIR SIGNED OUT N  OUT: SIGNED (internal-bare.xml) with N more
                                     copies of its Signature
  xades.py wide PKIDIR OUT N         OUT: an internally detached template with
                                     N References to its data
"""
import base64
import hashlib
import os
import re
import subprocess
import sys

DS = 'http://www.w3.org/2000/09/xmldsig#'
XADES = 'http://uri.etsi.org/01903/v1.3.2#'
W3 = 'http://www.w3.org/'
C14N10 = W3 + 'TR/2001/REC-xml-c14n-20010315'
EXC = W3 + '2001/10/xml-exc-c14n#'
C14N11 = W3 + '2006/12/xml-c14n11'
RSA_SHA256 = W3 + '2001/04/xmldsig-more#rsa-sha256'
RSA_SHA1 = W3 + '2000/09/xmldsig#rsa-sha1'
RSA_SHA512 = W3 + '2001/04/xmldsig-more#rsa-sha512'
SHA256 = W3 + '2001/04/xmlenc#sha256'
SHA1 = W3 + '2000/09/xmldsig#sha1'
SHA512 = W3 + '2001/04/xmlenc#sha512'
ENVELOPED = W3 + '2000/09/xmldsig#enveloped-signature'
SP_TYPE = 'http://uri.etsi.org/01903#SignedProperties'
BASE64 = W3 + '2000/09/xmldsig#base64'
XPATH = W3 + 'TR/1999/REC-xpath-19991116'
SIGNING_TIME = '2026-01-15T10:30:00Z'


def openssl(*args):
    return subprocess.run(('openssl',) + args, check=True, capture_output=True).stdout


class Cert:
    def __init__(self, pem):
        self.der = openssl('x509', '-in', pem, '-outform', 'DER')
        self.b64 = base64.b64encode(self.der).decode()
        self.serial = int(openssl('x509', '-in', pem, '-noout', '-serial').decode().strip().split('=', 1)[1], 16)
        self.issuer = openssl('x509', '-in', pem, '-noout', '-issuer', '-nameopt', 'RFC2253').decode().strip()
        self.issuer = self.issuer.split('=', 1)[1]


def ref(uri, transforms=(), dm=SHA256, type_=None):
    t = ''.join('<ds:Transform Algorithm="%s"/>' % a for a in transforms)
    t = '<ds:Transforms>%s</ds:Transforms>' % t if t else ''
    ty = ' Type="%s"' % type_ if type_ else ''
    return '<ds:Reference%s URI="%s">%s<ds:DigestMethod Algorithm="%s"/><ds:DigestValue></ds:DigestValue></ds:Reference>' % (
        ty, uri, t, dm)


def ref_with(uri, transforms, dm=SHA256, type_=None):
    """A Reference whose Transforms are given as XML text."""
    ty = ' Type="%s"' % type_ if type_ else ''
    return ('<ds:Reference%s URI="%s"><ds:Transforms>%s</ds:Transforms><ds:DigestMethod Algorithm="%s"/>'
            '<ds:DigestValue></ds:DigestValue></ds:Reference>') % (ty, uri, transforms, dm)


def xpath_transform(expression):
    return '<ds:Transform Algorithm="%s"><ds:XPath>%s</ds:XPath></ds:Transform>' % (XPATH, expression)


def inclusive(prefixes):
    return '<ec:InclusiveNamespaces xmlns:ec="%s" PrefixList="%s"/>' % (EXC, prefixes)


def signed_properties(cert, sp_id='sp', time=SIGNING_TIME, cert_dm=SHA256, serial=None, issuer=None):
    h = {SHA256: hashlib.sha256, SHA1: hashlib.sha1, SHA512: hashlib.sha512}[cert_dm]
    digest = base64.b64encode(h(cert.der).digest()).decode()
    serial = str(cert.serial) if serial is None else serial
    return ('<xades:SignedProperties Id="%s"><xades:SignedSignatureProperties>'
            '<xades:SigningTime>%s</xades:SigningTime><xades:SigningCertificate><xades:Cert><xades:CertDigest>'
            '<ds:DigestMethod Algorithm="%s"/><ds:DigestValue>%s</ds:DigestValue></xades:CertDigest>'
            '<xades:IssuerSerial><ds:X509IssuerName>%s</ds:X509IssuerName>'
            '<ds:X509SerialNumber>%s</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>'
            '</xades:SigningCertificate></xades:SignedSignatureProperties></xades:SignedProperties>') % (
                sp_id, time, cert_dm, digest, cert.issuer if issuer is None else issuer, serial)


def signature(cert, data_refs, c14n=C14N10, sm=RSA_SHA256, dm=SHA256, sig_id='sig', props=None,
              unsigned='', objects='', keyinfo_ref=True, ns_decl=True, prefix='ds', c14n_body='', sp_ref=None):
    refs = ''.join(data_refs)
    if keyinfo_ref is True:
        refs += ref('#%s-keyinfo' % sig_id, dm=dm)
    elif keyinfo_ref:
        refs += ref(keyinfo_ref, dm=dm)
    qp = ''
    if props is not False:
        sp = props if props is not None else signed_properties(cert, sp_id=sig_id + '-sp')
        if sp_ref is not False:
            refs += sp_ref if sp_ref else ref('#%s-sp' % sig_id, (c14n,), dm=dm, type_=SP_TYPE)
        qp = ('<ds:Object><xades:QualifyingProperties xmlns:xades="%s" Target="#%s">%s%s'
              '</xades:QualifyingProperties></ds:Object>') % (XADES, sig_id, sp, unsigned)
    decl = ' xmlns:ds="%s"' % DS if ns_decl else ''
    cm = ('<ds:CanonicalizationMethod Algorithm="%s">%s</ds:CanonicalizationMethod>' % (c14n, c14n_body)
          if c14n_body else '<ds:CanonicalizationMethod Algorithm="%s"/>' % c14n)
    return ('<ds:Signature%s Id="%s"><ds:SignedInfo>%s'
            '<ds:SignatureMethod Algorithm="%s"/>%s</ds:SignedInfo><ds:SignatureValue Id="%s-value"/>'
            '<ds:KeyInfo Id="%s-keyinfo"><ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data>'
            '</ds:KeyInfo>%s%s</ds:Signature>') % (decl, sig_id, cm, sm, refs, sig_id, sig_id, cert.b64,
                                                   objects, qp)


INVOICE_LINES = ''.join('\n  <Line n="%d"><Item>Articolo %d</Item><Amount>%d.00</Amount></Line>' % (i, i, 10 * i)
                        for i in range(1, 4))


def invoice(sig, pi=False):
    head = '<?xml version="1.0" encoding="UTF-8"?>\n'
    if pi:
        head += '<?xml-stylesheet type="text/xsl" href="invoice.xsl"?>\n'
    return head + '<Invoice xmlns="urn:orvo:invoice" Number="2026/17">%s\n  %s\n</Invoice>\n' % (INVOICE_LINES, sig)


def templates(pki, out):
    ds0 = Cert(os.path.join(pki, 'ds0.pem'))
    ds1 = Cert(os.path.join(pki, 'ds1.pem'))
    enveloped = ref('', (ENVELOPED, C14N10))
    t = {}
    for name, c in (('enveloped-c14n10', C14N10), ('enveloped-exc', EXC), ('enveloped-c14n11', C14N11)):
        t[name] = invoice(signature(ds0, [ref('', (ENVELOPED, c))], c14n=c))
    # xml:lang on the root: canonical XML carries it into SignedInfo.
    t['enveloped-xmllang'] = invoice(signature(ds0, [enveloped])).replace('<Invoice ', '<Invoice xml:lang="it" ', 1)
    filt = ('<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm="%sxmldsig-filter2">'
            '<dsig-xpath:XPath xmlns:dsig-xpath="%sxmldsig-filter2" Filter="subtract">'
            '/descendant::*[local-name()="Signature"]</dsig-xpath:XPath></ds:Transform></ds:Transforms>'
            '<ds:DigestMethod Algorithm="%s"/><ds:DigestValue></ds:DigestValue></ds:Reference>') % (
                W3 + '2002/06/', W3 + '2002/06/', SHA256)
    t['invoice-filter2'] = invoice(signature(ds0, [filt]), pi=True)
    t['enveloping'] = ('<?xml version="1.0" encoding="UTF-8"?>\n' + signature(
        ds0, [ref('#obj', (C14N10,))],
        objects='<ds:Object Id="obj"><Contract xmlns="urn:orvo:contract"><Party>Orvo</Party>'
                '<Amount>100.00</Amount></Contract></ds:Object>') + '\n')
    t['detached'] = ('<?xml version="1.0" encoding="UTF-8"?>\n' + signature(
        ds0, [ref('doc.txt'), ref('file:doc.txt'), ref('doc%20two.txt')]) + '\n')
    internal = ('<?xml version="1.0" encoding="UTF-8"?>\n<Root>\n  <Doc xmlns="urn:orvo:doc" Id="d">'
                '<Text>Contratto di fornitura</Text><Amount>250.00</Amount></Doc>\n  %s\n</Root>\n')
    # The element holding the signed one is signed too (its name alone).
    t['internal'] = internal % signature(ds0, [ref('#d', (C14N10,)), ref_with('', xpath_transform('self::Root'))])
    # The same without: the holder's name is shown and unsigned.
    t['internal-bare'] = internal % signature(ds0, [ref('#d', (C14N10,))])
    # Only the holder's attribute signed beside the element.
    t['internal-attribute'] = (internal % signature(ds0, [ref('#d', (C14N10,)), ref_with(
        '', xpath_transform('count(self::node() | /*/@status) = 1'))])).replace('<Root>', '<Root status="approved">')
    # Data in Base64: enveloping (an Object without other attributes), and
    # an element holding its signature, whose name and attributes the
    # decoded octets do not sign.
    b64 = base64.encodebytes(b'Documento firmato in Base64, righe di testo.\n' * 3).decode()
    t['enveloping-base64'] = ('<?xml version="1.0" encoding="UTF-8"?>\n' + signature(
        ds0, [ref('#b64', (BASE64,))], objects='<ds:Object Id="b64">%s</ds:Object>' % b64) + '\n')
    # As real files have it: the Object's MimeType stated again by the
    # signed DataObjectFormat of the Reference to it, its Encoding the
    # Base64 the Reference decodes.
    dof = ('</xades:SignedSignatureProperties><xades:SignedDataObjectProperties><xades:DataObjectFormat '
           'ObjectReference="#ref-b64"><xades:MimeType>text/plain</xades:MimeType>'
           '</xades:DataObjectFormat></xades:SignedDataObjectProperties>')
    t['enveloping-base64-format'] = ('<?xml version="1.0" encoding="UTF-8"?>\n' + signature(
        ds0, [ref('#b64', (BASE64,)).replace('<ds:Reference ', '<ds:Reference Id="ref-b64" ', 1)],
        props=signed_properties(ds0, 'sig-sp').replace('</xades:SignedSignatureProperties>', dof),
        objects='<ds:Object Id="b64" MimeType="text/plain" Encoding="%s">%s</ds:Object>' % (BASE64, b64)) + '\n')
    t['base64-root'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<Doc xmlns="urn:orvo:doc" Id="d" Kind="contratto">%s'
                        '%s\n</Doc>\n') % (b64, signature(ds0, [ref('#d', (ENVELOPED, BASE64))]))
    # Only the X509Data of the KeyInfo referenced.
    t['enveloped-x509data'] = invoice(signature(
        ds0, [enveloped], keyinfo_ref="#xpointer((//*[local-name()='X509Data'])[1])"))
    # Exclusive canonical XML with an InclusiveNamespaces PrefixList, in
    # SignedInfo and in the SignedProperties' Reference.
    t['enveloped-exc-prefixes'] = invoice(signature(
        ds0, [ref_with('', '<ds:Transform Algorithm="%s"/><ds:Transform Algorithm="%s">%s</ds:Transform>' % (
            ENVELOPED, EXC, inclusive('#default')))], c14n=EXC, c14n_body=inclusive('#default xades'),
        sp_ref=ref_with('#sig-sp', '<ds:Transform Algorithm="%s">%s</ds:Transform>' % (EXC, inclusive('ds #default')),
                        type_=SP_TYPE)))
    # Files with Transforms: Base64 text, canonical XML, an XPath subset.
    t['detached-transforms'] = ('<?xml version="1.0" encoding="UTF-8"?>\n' + signature(
        ds0, [ref('doc.b64', (BASE64,)), ref('note.xml', (C14N10,)),
              ref_with('note.xml', xpath_transform('not(ancestor-or-self::drop)'))]) + '\n')
    # X509IssuerName in the forward order, and in other case and spacing.
    t['issuer-forward'] = invoice(signature(ds0, [enveloped], props=signed_properties(
        ds0, 'sig-sp', issuer=','.join(reversed(ds0.issuer.split(','))))))
    t['issuer-spacing'] = invoice(signature(ds0, [enveloped], props=signed_properties(
        ds0, 'sig-sp', issuer=', '.join(p.split('=')[0] + '=' + p.split('=')[1].swapcase().replace(' ', '  ')
                                        for p in ds0.issuer.split(',')))))
    # The serial and digest of ds0 under another issuer's name.
    t['tampered-issuer-other'] = invoice(signature(ds0, [enveloped], props=signed_properties(
        ds0, 'sig-sp', issuer=ds1.issuer)))
    t['sha1'] = invoice(signature(ds0, [ref('', (ENVELOPED, C14N10), dm=SHA1)], sm=RSA_SHA1, dm=SHA1,
                                  props=signed_properties(ds0, 'sig-sp', cert_dm=SHA1)))
    t['sha512'] = invoice(signature(ds0, [ref('', (ENVELOPED, C14N10), dm=SHA512)], sm=RSA_SHA512, dm=SHA512))
    t['certsha1-hexserial'] = invoice(signature(
        ds0, [enveloped], props=signed_properties(ds0, 'sig-sp', cert_dm=SHA1, serial='%X' % ds0.serial)))
    t['stamped'] = invoice(signature(ds0, [enveloped]))
    counter = ('<xades:UnsignedProperties><xades:UnsignedSignatureProperties><xades:CounterSignature>%s'
               '</xades:CounterSignature></xades:UnsignedSignatureProperties></xades:UnsignedProperties>') % signature(
                   ds0, [ref('#sig-value', (C14N10,))], sig_id='csig', props=False, ns_decl=False)
    t['countersigned'] = invoice(signature(ds0, [enveloped], unsigned=counter))
    bad_counter = counter.replace('#sig-value', '#sig-sp')
    t['countersigned-other'] = invoice(signature(ds0, [enveloped], unsigned=bad_counter))
    # Signed again with a wrong property: the signature verifies, the
    # property does not.
    t['tampered-cert-ds1'] = invoice(signature(ds0, [enveloped], props=signed_properties(ds1, 'sig-sp')))
    t['tampered-badtime'] = invoice(signature(
        ds0, [enveloped], props=signed_properties(ds0, 'sig-sp', time='2011-02-30T12:00:00Z')))
    t['time-2400'] = invoice(signature(
        ds0, [enveloped], props=signed_properties(ds0, 'sig-sp', time='2011-06-30T24:00:00Z')))
    # Algorithms the verifier does not take (xmlsec1 signs them).
    t['attack-alg-rsa-sha384'] = invoice(signature(ds0, [enveloped], sm=W3 + '2001/04/xmldsig-more#rsa-sha384'))
    t['attack-alg-sha384-digest'] = invoice(signature(
        ds0, [ref('', (ENVELOPED, C14N10), dm=W3 + '2001/04/xmldsig-more#sha384')]))
    # The enveloped form through an XPath transform calling here() (XML
    # Signature 6.6.3): xmlsec1 runs it, the verifier does not.
    here = ('count(ancestor-or-self::ds:Signature | here()/ancestor::ds:Signature[1]) &gt; '
            'count(ancestor-or-self::ds:Signature)')
    t['xpath-here'] = invoice(signature(ds0, [ref_with('', xpath_transform(here))]))
    # A data text that looks like the KeyInfo, the KeyInfo itself not
    # referenced and no signing-certificate property: nothing binds the
    # certificate.
    t['pi-keyinfo'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<Invoice xmlns="urn:orvo:invoice">'
                       '<?x <ds:KeyInfo <ds:X509Data ?><Line>1</Line>\n  ' +
                       signature(ds0, [ref('', (ENVELOPED, C14N10))], keyinfo_ref=False, props=properties_with()) +
                       '\n</Invoice>\n')
    # XSLT reading another document, or including another stylesheet.
    xslt = ('<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm="%s"/>'
            '<ds:Transform Algorithm="%sTR/1999/REC-xslt-19991116"><xsl:stylesheet version="1.0" '
            'xmlns:xsl="http://www.w3.org/1999/XSL/Transform">%%s<xsl:template match="/"><out>'
            '%%s</out></xsl:template></xsl:stylesheet>'
            '</ds:Transform></ds:Transforms><ds:DigestMethod Algorithm="%s"/><ds:DigestValue></ds:DigestValue>'
            '</ds:Reference>') % (ENVELOPED, W3, SHA256)
    t['attack-xslt-document'] = invoice(signature(ds0, [xslt % ('', '<xsl:copy-of select="document(\'secret.xml\')"/>')]))
    t['attack-xslt-include'] = invoice(signature(ds0, [xslt % ('<xsl:include href="secret.xsl"/>', '')]))
    # A trusted list of two CAs, signed by ds0.
    cas = ''.join('<TSPService><ServiceInformation><ServiceDigitalIdentity><DigitalId><X509Certificate>%s'
                  '</X509Certificate></DigitalId></ServiceDigitalIdentity></ServiceInformation></TSPService>' %
                  Cert(os.path.join(pki, n + '.pem')).b64 for n in ('root', 'inter'))
    t['tsl'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<TrustServiceStatusList xmlns="http://uri.etsi.org/02231/v2#">'
                '<SchemeInformation><TSLVersionIdentifier>5</TSLVersionIdentifier></SchemeInformation>'
                '<TrustServiceProviderList><TrustServiceProvider><TSPServices>%s</TSPServices></TrustServiceProvider>'
                '</TrustServiceProviderList>%s</TrustServiceStatusList>\n') % (cas, signature(ds0, [enveloped]))
    property_templates(t, pki, ds0, ds1)
    standard_forms(t, ds0, Cert(os.path.join(pki, 'inter.pem')))
    for name, text in t.items():
        with open(os.path.join(out, name + '.tmpl.xml'), 'w') as f:
            f.write(text)
    with open(os.path.join(out, 'doc.txt'), 'w') as f:
        f.write('Documento firmato a parte.\n')
    with open(os.path.join(out, 'doc two.txt'), 'w') as f:
        f.write('Secondo documento, nome con spazio.\n')
    with open(os.path.join(out, 'doc.b64'), 'w') as f:
        f.write(base64.encodebytes(b'Documento a parte, scritto in Base64.\n').decode())
    with open(os.path.join(out, 'note.xml'), 'w') as f:
        f.write('<?xml version="1.0"?>\n<note b="2"  a="1"><!-- nota --><keep>Tenuto</keep><drop>Tolto</drop></note>\n')
    with open(os.path.join(out, 'secret.xml'), 'w') as f:
        f.write('<secret>not for the signature</secret>\n')
    with open(os.path.join(out, 'secret.xsl'), 'w') as f:
        f.write('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                '<xsl:template match="/"><secret/></xsl:template></xsl:stylesheet>\n')


def der_tlv(data, i):
    """Tag, content start and end of the DER element at i."""
    n, j = data[i + 1], i + 2
    if n & 0x80:
        k = n & 0x7F
        n, j = int.from_bytes(data[j:j + k], 'big'), j + k
    return data[i], j, j + n


def der(tag, body):
    n = len(body)
    size = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, 'big')
    return bytes([tag]) + size + body


def issuer_serial_v2(cert):
    """Base64 of the DER IssuerSerial of a certificate: its issuer as a
    directory name and its serial number."""
    d = cert.der
    _, tbs, _ = der_tlv(d, der_tlv(d, 0)[1])
    i = tbs
    tag, _, end = der_tlv(d, i)
    if tag == 0xA0:
        i = end
    _, _, end = der_tlv(d, i)
    serial, i = d[i:end], end
    i = der_tlv(d, i)[2]  # signature algorithm
    issuer = d[i:der_tlv(d, i)[2]]
    return base64.b64encode(der(0x30, der(0x30, der(0xA4, issuer)) + serial)).decode()


def cert_v1(cert):
    digest = base64.b64encode(hashlib.sha256(cert.der).digest()).decode()
    return ('<xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm="%s"/><ds:DigestValue>%s</ds:DigestValue>'
            '</xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>%s</ds:X509IssuerName>'
            '<ds:X509SerialNumber>%d</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>') % (
                SHA256, digest, cert.issuer, cert.serial)


def cert_v2(cert, named=None):
    """A SigningCertificateV2 Cert with the digest of cert and the
    IssuerSerialV2 of named (cert when None, none when False)."""
    digest = base64.b64encode(hashlib.sha256(cert.der).digest()).decode()
    named = cert if named is None else named
    serial = '<xades:IssuerSerialV2>%s</xades:IssuerSerialV2>' % issuer_serial_v2(named) if named else ''
    return ('<xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm="%s"/><ds:DigestValue>%s</ds:DigestValue>'
            '</xades:CertDigest>%s</xades:Cert>') % (SHA256, digest, serial)


def properties_with(v1=(), v2=(), sp_id='sig-sp', time=SIGNING_TIME):
    """SignedProperties with a SigningCertificate of the v1 Certs and a
    SigningCertificateV2 of the v2 Certs (each only when given)."""
    items = '<xades:SigningTime>%s</xades:SigningTime>' % time
    if v1:
        items += '<xades:SigningCertificate>%s</xades:SigningCertificate>' % ''.join(v1)
    if v2:
        items += '<xades:SigningCertificateV2>%s</xades:SigningCertificateV2>' % ''.join(v2)
    return ('<xades:SignedProperties Id="%s"><xades:SignedSignatureProperties>%s'
            '</xades:SignedSignatureProperties></xades:SignedProperties>') % (sp_id, items)


def property_templates(t, pki, ds0, ds1):
    """Signing-certificate properties in both versions, and signed
    properties no Reference (or only part of one) signs."""
    inter = Cert(os.path.join(pki, 'inter.pem'))
    enveloped = ref('', (ENVELOPED, C14N10))
    cases = {
        'v2': properties_with(v2=[cert_v2(ds0)]),
        'v2-bare': properties_with(v2=[cert_v2(ds0, False)]),
        'v2-path': properties_with(v2=[cert_v2(inter), cert_v2(ds0)]),
        'v1-v2': properties_with(v1=[cert_v1(ds0)], v2=[cert_v2(ds0)]),
        'tampered-v2-other': properties_with(v2=[cert_v2(ds1)]),
        'tampered-v2-issuerserial': properties_with(v2=[cert_v2(ds0, ds1)]),
        'tampered-v1-v2-other': properties_with(v1=[cert_v1(ds0)], v2=[cert_v2(ds1)]),
        'tampered-v1-other-v2': properties_with(v1=[cert_v1(ds1)], v2=[cert_v2(ds0)]),
    }
    for name, props in cases.items():
        t[name] = invoice(signature(ds0, [enveloped], props=props))
    # The certificate bound by the signed SigningCertificateV2 alone.
    t['v2-keyinfo-unsigned'] = invoice(signature(ds0, [enveloped], props=properties_with(v2=[cert_v2(ds0)]),
                                                 keyinfo_ref=False))
    # The KeyInfo unsigned, other certificates beside the signer's in its
    # X509Data (XML-DSig gives them no order): the signer is the one the
    # signed property names and whose key verifies the signature.
    expired = Cert(os.path.join(pki, 'expired.pem'))
    root = Cert(os.path.join(pki, 'root.pem'))
    sibling = Cert(os.path.join(pki, 'rsa3072.pem'))

    def keyinfo(name, props, before=(), after=(), apart=False):
        sig = signature(ds0, [enveloped], props=props, keyinfo_ref=False)
        own = '<ds:X509Certificate>%s</ds:X509Certificate>' % ds0.b64
        if apart:
            data = ''.join('<ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data>' % c.b64
                           for c in before)
            sig = sig.replace('<ds:X509Data>', data + '<ds:X509Data>', 1)
        else:
            head = ''.join('<ds:X509Certificate>%s</ds:X509Certificate>' % c.b64 for c in before)
            tail = ''.join('<ds:X509Certificate>%s</ds:X509Certificate>' % c.b64 for c in after)
            sig = sig.replace(own, head + own + tail, 1)
        t[name] = invoice(sig)

    keyinfo('keyinfo-expired-first-v1', properties_with(v1=[cert_v1(ds0)]), before=[expired])
    keyinfo('keyinfo-expired-first-v2', properties_with(v2=[cert_v2(ds0)]), before=[expired])
    keyinfo('keyinfo-expired-first-v1-v2', properties_with(v1=[cert_v1(ds0)], v2=[cert_v2(ds0)]), before=[expired])
    keyinfo('keyinfo-other-ca-first-v2', properties_with(v2=[cert_v2(ds0)]), before=[ds1])
    keyinfo('keyinfo-root-first-v1', properties_with(v1=[cert_v1(ds0)]), before=[root, expired])
    keyinfo('keyinfo-expired-apart-v2', properties_with(v2=[cert_v2(ds0)]), before=[expired], apart=True)
    # A certificate of the same CA first: xmlsec1 takes it for the signer's.
    keyinfo('keyinfo-sibling-first-v2', properties_with(v2=[cert_v2(ds0)]), before=[sibling])
    # The property names a certificate of the X509Data whose key does not
    # verify, beside the one whose key does; or names none of them.
    keyinfo('attack-keyinfo-named-wrong-key', properties_with(v2=[cert_v2(expired)]), before=[expired])
    keyinfo('attack-keyinfo-named-wrong-key-after', properties_with(v1=[cert_v1(expired)]), after=[expired])
    keyinfo('attack-keyinfo-named-v1-only', properties_with(v1=[cert_v1(expired)], v2=[cert_v2(ds0)]),
            before=[expired])
    keyinfo('attack-keyinfo-unnamed', properties_with(v2=[cert_v2(sibling)]), after=[expired])
    forged = '2020-01-01T00:00:00Z'
    # The same with its properties unsigned: nothing binds the certificate.
    t['sp-unsigned-keyinfo-unsigned'] = invoice(signature(
        ds0, [enveloped], props=properties_with(v2=[cert_v2(ds0)], time=forged), keyinfo_ref=False, sp_ref=False))
    # Signed properties no Reference signs: a time and another signer.
    t['sp-unsigned'] = invoice(signature(ds0, [enveloped], props=properties_with(v1=[cert_v1(ds1)], time=forged),
                                         sp_ref=False))
    # A typed Reference to them whose transforms leave the time out.
    xpath = ('<ds:Transform Algorithm="%s"><ds:XPath xmlns:xades="%s">not(ancestor-or-self::xades:SigningTime)'
             '</ds:XPath></ds:Transform><ds:Transform Algorithm="%s"/>') % (XPATH, XADES, C14N10)
    t['sp-partial-xpath'] = invoice(signature(
        ds0, [enveloped], props=properties_with(v2=[cert_v2(ds0)], time=forged),
        sp_ref=ref_with('#sig-sp', xpath, type_=SP_TYPE)))
    filt = ('<ds:Transform Algorithm="%s2002/06/xmldsig-filter2"><f:XPath xmlns:f="%s2002/06/xmldsig-filter2" '
            'xmlns:xades="%s" Filter="intersect">//xades:SignedProperties</f:XPath><f:XPath '
            'xmlns:f="%s2002/06/xmldsig-filter2" xmlns:xades="%s" Filter="subtract">//xades:SigningTime</f:XPath>'
            '</ds:Transform>') % (W3, W3, XADES, W3, XADES)
    t['sp-partial-filter2'] = invoice(signature(
        ds0, [enveloped], props=properties_with(v2=[cert_v2(ds0)], time=forged),
        sp_ref=ref_with('', filt, type_=SP_TYPE)))
    # The typed Reference names a signed copy in the document; the
    # properties of the signature hold a forged time.
    copy = properties_with(v2=[cert_v2(ds0)]).replace('<xades:SignedProperties ',
                                                       '<xades:SignedProperties xmlns:xades="%s" ' % XADES, 1)
    t['sp-copy'] = invoice(signature(
        ds0, [enveloped], props=properties_with(v2=[cert_v2(ds0)], sp_id='sig-sp-shown', time=forged))).replace(
            '\n  <ds:Signature', '\n  <Copy>%s</Copy>\n  <ds:Signature' % copy, 1)


def encodings(out):
    """enveloped-c14n10.xml in the other encoding forms: UTF-16 with its
    byte-order mark in either order, UTF-16 without it (declared), UTF-8
    with its mark and no declaration; and its DOCTYPE copy in UTF-16."""
    text = open(os.path.join(out, 'enveloped-c14n10.xml'), encoding='utf-8').read()
    decl = '<?xml version="1.0" encoding="UTF-8"?>\n'
    assert text.startswith(decl)
    body = text[len(decl):]
    forms = {
        'utf16le-bom': (b'\xff\xfe', 'utf-16-le', 'UTF-16'),
        'utf16be-bom': (b'\xfe\xff', 'utf-16-be', 'UTF-16'),
        'utf16le-decl': (b'', 'utf-16-le', 'UTF-16LE'),
        'utf16be-decl': (b'', 'utf-16-be', 'UTF-16BE'),
    }
    for name, (bom, codec, label) in forms.items():
        with open(os.path.join(out, name + '.xml'), 'wb') as f:
            f.write(bom + ('<?xml version="1.0" encoding="%s"?>\n' % label + body).encode(codec))
    with open(os.path.join(out, 'utf8-bom.xml'), 'wb') as f:
        f.write(b'\xef\xbb\xbf' + body.encode('utf-8'))
    doctype = open(os.path.join(out, 'attack-doctype.xml'), encoding='utf-8').read().replace(decl, '', 1)
    entity = doctype.replace('<!ENTITY e "x">', '<!ENTITY e SYSTEM "file:///etc/hostname">', 1).replace(
        'Articolo 1', 'Articolo &e;', 1)
    for name, doc in (('attack-utf16-doctype', doctype), ('attack-utf16-entity', entity)):
        with open(os.path.join(out, name + '.xml'), 'wb') as f:
            f.write(b'\xff\xfe' + ('<?xml version="1.0" encoding="UTF-16"?>\n' + doc).encode('utf-16-le'))


def small_pdf(text):
    """A one-page PDF drawing text, its cross-reference table exact."""
    stream = b'BT /F1 28 Tf 30 120 Td (' + text.encode() + b') Tj ET'
    objects = [b'<</Type/Catalog/Pages 2 0 R>>', b'<</Type/Pages/Kids[3 0 R]/Count 1>>',
               b'<</Type/Page/Parent 2 0 R/MediaBox[0 0 420 260]/Resources<</Font<</F1 4 0 R>>>>/Contents 5 0 R>>',
               b'<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>',
               b'<</Length %d>>stream\n' % len(stream) + stream + b'\nendstream']
    out = b'%PDF-1.4\n'
    offsets = []
    for i, o in enumerate(objects, 1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % i + o + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    out += b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<</Size %d/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
    return out


PDF_TEXT = 'Contratto PDF firmato'
META = '<meta:Info xmlns:meta="urn:orvo:meta"><meta:Tool>Orvo</meta:Tool><meta:Note>%s</meta:Note></meta:Info>'
CONTRACT = ('<ds:Object Id="obj"><Contract xmlns="urn:orvo:contract"><Party>Orvo</Party>'
            '<Amount>100.00</Amount></Contract></ds:Object>')


def standard_forms(t, ds0, inter):
    """The forms other signing tools write (std-*.xml)."""
    decl = '<?xml version="1.0" encoding="UTF-8"?>\n'
    # (a) Enveloping: a PDF in a Base64 Object; its Id, MimeType and
    # Encoding are no part of what the Reference decodes.
    pdf = base64.encodebytes(small_pdf(PDF_TEXT)).decode()
    t['std-enveloping-pdf'] = decl + signature(ds0, [ref('#pdf', (BASE64,))], objects=(
        '<ds:Object Id="pdf" MimeType="application/pdf" Encoding="%s">%s</ds:Object>' % (BASE64, pdf))) + '\n'
    # (b) Unsigned Objects of metadata beside the signed one, and unsigned
    # properties holding an item of another schema.
    unsigned = ('<xades:UnsignedProperties><xades:UnsignedDataObjectProperties><xades:UnsignedDataObjectProperty>'
                + META % 'Archiviato' + '</xades:UnsignedDataObjectProperty></xades:UnsignedDataObjectProperties>'
                '</xades:UnsignedProperties>')
    t['std-unsigned-objects'] = decl + signature(ds0, [ref('#obj', (C14N10,))], unsigned=unsigned, objects=(
        CONTRACT + '<ds:Object Id="meta">' + META % 'Creato il 15/01/2026' + '</ds:Object>')) + '\n'
    # (c) The KeyInfo unsigned, its first X509Data signed by a Reference of
    # its own; a second X509Data with the CA's certificate and a KeyName.
    t['std-keyinfo'] = decl + signature(ds0, [ref('#obj', (C14N10,))], objects=CONTRACT,
                                        keyinfo_ref="#xpointer((//*[local-name()='X509Data'])[1])").replace(
        '</ds:X509Data>', '</ds:X509Data><ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data>'
        '<ds:KeyName>Orvo Test Signer</ds:KeyName>' % inter.b64, 1)
    # (d) Enveloped through XPath Filter 2.0 with the ds prefix, then
    # exclusive C14N, beside unsigned metadata.
    filt = ref_with('', '<ds:Transform Algorithm="%s2002/06/xmldsig-filter2"><f:XPath xmlns:f="%s2002/06/xmldsig-filter2"'
                    ' Filter="subtract">/descendant::ds:Signature</f:XPath></ds:Transform>'
                    '<ds:Transform Algorithm="%s"/>' % (W3, W3, EXC))
    t['std-filter2'] = invoice(signature(ds0, [filt], objects='<ds:Object>' + META % 'Fattura' + '</ds:Object>'))
    # The same with a line of the invoice subtracted as well: that line,
    # forged, is shown and unsigned.
    t['attack-std-filter2-line'] = invoice(signature(ds0, [filt.replace(
        '/descendant::ds:Signature</f:XPath>', '/descendant::ds:Signature</f:XPath><f:XPath xmlns:f="%s2002/06/'
        'xmldsig-filter2" Filter="subtract">//*[local-name()="Line"][@n="3"]</f:XPath>' % W3, 1)])).replace(
        '<Amount>30.00</Amount>', '<Amount>99999.00</Amount>', 1)
    # (e) Internally detached: a bare container holding two signed
    # elements and the Signature.
    t['std-internal-two'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<Documents>\n  <Doc xmlns="urn:orvo:doc" Id="d1">'
                             '<Text>Primo documento</Text></Doc>\n  <Doc xmlns="urn:orvo:doc" Id="d2"><Text>Secondo '
                             'documento</Text></Doc>\n  %s\n</Documents>\n') % signature(
        ds0, [ref('#d1', (C14N10,)), ref('#d2', (C14N10,))])
    # (f) A bare container holding the document as a Base64 element with
    # an Id, an Encoding and a MimeType, decoded by its Reference; the
    # element's name and attributes are no part of what is decoded.
    t['std-base64-element'] = (decl + '<Root>\n  <CONTENT Id="content" Encoding="%s" MimeType="text/plain">%s'
                               '</CONTENT>\n  %s\n</Root>\n') % (BASE64, base64.encodebytes(
                                   b'Documento firmato in un elemento Base64.\n' * 3).decode(), signature(
                                   ds0, [ref('#content', (BASE64,))]))


def stampcopy(path, out):
    text = open(path).read()
    extra = ('<ds:Signature xmlns:ds="%s" Id="valuecopy"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="%s"/>'
             '<ds:SignatureMethod Algorithm="%s"/>%s</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/>'
             '</ds:KeyInfo></ds:Signature>') % (DS, C14N10, RSA_SHA256, ref('#sig-value', (C14N10,)))
    i = text.rindex('</Invoice>')
    open(out, 'w').write(text[:i] + extra + text[i:])


def stamp(path, token, out):
    text = open(path).read()
    b64 = base64.b64encode(open(token, 'rb').read()).decode()
    unsigned = ('<xades:UnsignedProperties><xades:UnsignedSignatureProperties><xades:SignatureTimeStamp>'
                '<xades:EncapsulatedTimeStamp>%s</xades:EncapsulatedTimeStamp></xades:SignatureTimeStamp>'
                '</xades:UnsignedSignatureProperties></xades:UnsignedProperties>') % b64
    i = text.index('</xades:QualifyingProperties>')
    open(out, 'w').write(text[:i] + unsigned + text[i:])


def attacks(out, port, pki):
    def read(name):
        return open(os.path.join(out, name + '.xml')).read()

    def write(name, text):
        open(os.path.join(out, 'attack-' + name + '.xml'), 'w').write(text)

    internal = read('internal')
    doc = re.search(r'<Doc xmlns="urn:orvo:doc" Id="d">.*?</Doc>', internal).group(0)
    forged = doc.replace('250.00', '99999.00').replace(' Id="d"', '')
    # Wrapping: the signed element moves into a wrapper, a forged one
    # stands in its place.
    write('wrapping', internal.replace(doc, forged + '<Wrapper style="display:none">' + doc + '</Wrapper>'))
    write('unsigned-element', internal.replace('</Doc>', '</Doc>\n  <Note>Pagamento gia effettuato</Note>', 1))
    write('unsigned-pi', internal.replace('<Root>', '<?xml-stylesheet type="text/xsl" href="evil.xsl"?>\n<Root>', 1))
    write('unsigned-attribute', internal.replace('<Root>', '<Root status="paid">', 1))
    enveloping = read('enveloping')
    write('extra-object', enveloping.replace(
        '<ds:Object Id="obj">', '<ds:Object Id="shown"><Contract xmlns="urn:orvo:contract"><Party>Forged</Party>'
        '</Contract></ds:Object><ds:Object Id="obj">', 1))
    write('duplicate-id', internal.replace('</Doc>', '</Doc>\n  <Doc xmlns="urn:orvo:doc" Id="d">copy</Doc>', 1))
    detached = read('detached')
    uris = {
        'uri-http': 'http://127.0.0.1:%s/x' % port, 'uri-https': 'https://127.0.0.1:%s/x' % port,
        'uri-ftp': 'ftp://127.0.0.1:%s/x' % port, 'uri-data': 'data:,Documento',
        'uri-urn': 'urn:orvo:doc', 'uri-file-abs': 'file:///etc/hostname', 'uri-parent': '../out.txt',
        'uri-parent-encoded': 'file:%2e%2e/out.txt', 'uri-symlink': 'link.txt', 'uri-absolute': '/etc/hostname',
        'uri-fifo': 'fifo', 'uri-dev-zero': '/dev/zero', 'uri-missing': '#nothere', 'uri-dir-symlink': 'sub/doc.txt',
    }
    for name, uri in uris.items():
        write(name, detached.replace('URI="doc.txt"', 'URI="%s"' % uri, 1))
    # A second set of qualifying properties, unsigned, placed first.
    stamped = read('enveloped-c14n10')
    qp = re.search(r'<ds:Object><xades:QualifyingProperties.*?</ds:Object>', stamped, re.S).group(0)
    write('second-qp', stamped.replace(qp, qp.replace(SIGNING_TIME, '2001-01-01T00:00:00Z')
                                       .replace('Id="sig-sp"', 'Id="sig-sp2"') + qp, 1)
          .replace('<ds:Object><xades', '<ds:Object><xades', 1))
    write('ecdsa', stamped.replace(RSA_SHA256, W3 + '2001/04/xmldsig-more#ecdsa-sha256', 1))
    write('unknown-digest', stamped.replace('<ds:DigestMethod Algorithm="%s"/>' % SHA256,
                                           '<ds:DigestMethod Algorithm="urn:orvo:digest"/>', 1))
    write('unknown-c14n', stamped.replace('<ds:CanonicalizationMethod Algorithm="%s"/>' % C14N10,
                                          '<ds:CanonicalizationMethod Algorithm="urn:orvo:c14n"/>', 1))
    write('doctype', stamped.replace('<Invoice', '<!DOCTYPE Invoice [<!ENTITY e "x">]>\n<Invoice', 1))
    # A "Signature" element of another namespace is no signature.
    write('other-namespace', '<?xml version="1.0"?>\n<Root><Signature xmlns="urn:orvo:not-dsig">'
          '<SignedInfo/><SignatureValue>AAAA</SignatureValue></Signature></Root>\n')
    # Tampered copies.
    write('tampered-text', stamped.replace('Articolo 2', 'Articolo 9', 1))
    write('tampered-attribute', stamped.replace('Number="2026/17"', 'Number="2026/18"', 1))
    dv = re.search(r'<ds:DigestValue>([^<]+)</ds:DigestValue>', stamped).group(1)
    flipped = ('B' if dv[0] == 'A' else 'A') + dv[1:]
    write('tampered-digestvalue', stamped.replace(dv, flipped, 1))
    write('tampered-signingtime', stamped.replace(SIGNING_TIME, '2026-01-15T10:30:01Z', 1))
    sv = re.search(r'<ds:SignatureValue Id="sig-value">([^<]+)</ds:SignatureValue>', stamped).group(1)
    sv2 = sv[:10] + ('B' if sv[10] == 'A' else 'A') + sv[11:]
    write('tampered-signaturevalue', stamped.replace(sv, sv2, 1))
    # Content shown beside what the signature covers.
    bare = read('internal-bare')
    write('renamed-root', bare.replace('<Root>', '<Cancelled>').replace('</Root>', '</Cancelled>'))
    write('wrapped-doc', bare.replace(doc, '<Void xmlns="urn:orvo:void">' + doc + '</Void>'))
    attr = read('internal-attribute')
    write('renamed-attribute-owner', attr.replace('<Root ', '<Cancelled ').replace('</Root>', '</Cancelled>'))
    # Base64 data: what the user is shown of its element is not signed.
    b64 = read('enveloping-base64')
    write('base64-mimetype', b64.replace('<ds:Object Id="b64">', '<ds:Object Id="b64" MimeType="application/pdf">'))
    b64format = read('enveloping-base64-format')
    write('base64-format-mimetype', b64format.replace('MimeType="text/plain"', 'MimeType="application/pdf"', 1))
    write('base64-format-encoding', b64format.replace('Encoding="%s"' % BASE64, 'Encoding="urn:orvo:zip"', 1))
    body = re.search(r'<ds:Object Id="b64">([^<]*)</ds:Object>', b64).group(1)
    split = body[:8] + '<i xmlns="urn:orvo:doc">' + body[8:16] + '</i>' + body[16:]
    write('base64-split', b64.replace(body, split, 1))
    # The signature moved before the signed lines, a forged line inside
    # it: in the qualifying properties, the unsigned properties, the
    # KeyInfo (only its X509Data referenced); another certificate or name
    # in the KeyInfo; properties naming another signature.
    forged = '<Line n="1"><Item>Articolo 1</Item><Amount>99999.00</Amount></Line>'
    sig = re.search(r'<ds:Signature .*?</ds:Signature>', stamped, re.S).group(0)

    def moved(text, signature):
        old = re.search(r'<ds:Signature .*?</ds:Signature>', text, re.S).group(0)
        return text.replace(old, '', 1).replace(INVOICE_LINES, signature + INVOICE_LINES, 1)
    write('forged-in-qp', moved(stamped, sig.replace('</xades:SignedProperties>', '</xades:SignedProperties>' + forged)))
    write('forged-in-unsigned', moved(stamped, sig.replace(
        '</xades:SignedProperties>', '</xades:SignedProperties><xades:UnsignedProperties>'
        '<xades:UnsignedSignatureProperties>' + forged + '</xades:UnsignedSignatureProperties>'
        '</xades:UnsignedProperties>')))
    x509 = read('enveloped-x509data')
    xsig = re.search(r'<ds:Signature .*?</ds:Signature>', x509, re.S).group(0)
    write('forged-in-keyinfo', moved(x509, xsig.replace('</ds:X509Data>', '</ds:X509Data>' + forged)))
    write('keyinfo-text', x509.replace('</ds:X509Data>', '</ds:X509Data>Importo: 99999.00', 1))
    ds1 = base64.b64encode(openssl('x509', '-in', os.path.join(pki, 'ds1.pem'), '-outform', 'DER')).decode()
    write('second-x509data', x509.replace('</ds:X509Data>', '</ds:X509Data><ds:X509Data><ds:X509Certificate>%s'
                                          '</ds:X509Certificate></ds:X509Data>' % ds1, 1))
    write('keyname', x509.replace('</ds:X509Data>', '</ds:X509Data><ds:KeyName>Orvo Test Signer 1</ds:KeyName>', 1))
    write('qp-target', stamped.replace('Target="#sig"', 'Target="#other"', 1))
    write('qp-no-target', stamped.replace(' Target="#sig"', '', 1))
    # A whole PDF in a comment after the declaration, its end after the
    # root: one file, two readings.
    pdf = ('%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> '
           'endobj\n3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>> endobj\ntrailer <</Root 1 0 R>>\n')
    decl = '<?xml version="1.0" encoding="UTF-8"?>\n'
    write('polyglot', stamped.replace(decl, decl + '<!--\n' + pdf + '-->\n', 1) + '<!--\n%%EOF\n-->\n')
    # The standard forms with content moved outside what their References
    # cover.
    def wrapped(text, inside):
        sig = re.search(r'<ds:Signature .*?</ds:Signature>', text, re.S).group(0)
        return text.replace(sig, '<Envelope>%s%s</Envelope>' % (inside, sig), 1)
    write('std-enveloping-pdf-text', wrapped(read('std-enveloping-pdf'), 'Importo: 99999.00'))
    objects = read('std-unsigned-objects')
    meta = re.search(r'<ds:Object Id="meta">.*?</ds:Object>', objects, re.S).group(0)
    write('std-unsigned-objects-moved', wrapped(objects.replace(meta, '', 1), meta))
    key = read('std-keyinfo')
    second = re.search(r'</ds:X509Data>(<ds:X509Data>.*?</ds:X509Data>)', key, re.S).group(1)
    write('std-keyinfo-moved', wrapped(key.replace(second, '', 1), second))
    # A second Base64 element beside the signed one, not referenced.
    write('std-base64-element-second', read('std-base64-element').replace('</CONTENT>', (
        '</CONTENT>\n  <CONTENT Id="forged" Encoding="%s" MimeType="text/plain">%s</CONTENT>') % (
            BASE64, base64.b64encode(b'Importo: 99999.00\n').decode()), 1))
    # The signed element holding unsigned text after a child element the
    # decoding never reads as Base64.
    write('std-base64-element-child', read('std-base64-element').replace(
        '</CONTENT>', '<Note>Importo: 99999.00</Note></CONTENT>', 1))
    write('std-internal-note', read('internal-bare').replace('</Doc>', '</Doc>\n  <Note>Pagamento gia effettuato</Note>', 1))
    tsl = read('tsl')
    # The trusted list's signature moved before its providers, holding an
    # unsigned Object with a provider list of ds1.
    tsl_sig = re.search(r'<ds:Signature .*?</ds:Signature>', tsl, re.S).group(0)
    forged_list = ('<ds:Object><TrustServiceProviderList><TrustServiceProvider><TSPServices><TSPService>'
                   '<ServiceInformation><ServiceDigitalIdentity><DigitalId><X509Certificate>%s</X509Certificate>'
                   '</DigitalId></ServiceDigitalIdentity></ServiceInformation></TSPService></TSPServices>'
                   '</TrustServiceProvider></TrustServiceProviderList></ds:Object>') % Cert(
                       os.path.join(pki, 'ds1.pem')).b64
    root_open = re.search(r'<TrustServiceStatusList[^>]*>', tsl).group(0)
    write('tsl-object', tsl.replace(tsl_sig, '', 1).replace(
        root_open, root_open + tsl_sig.replace('</ds:Signature>', forged_list + '</ds:Signature>'), 1))
    first = re.search(r'<DigitalId><X509Certificate>([^<]+)<', tsl).group(1)
    write('tsl-tampered', tsl.replace(first, Cert(os.path.join(pki, 'ds1.pem')).b64, 1))
    ds1 = base64.b64encode(openssl('x509', '-in', os.path.join(pki, 'ds1.pem'), '-outform', 'DER')).decode()
    cert = re.search(r'<ds:X509Certificate>([^<]+)</ds:X509Certificate>', stamped).group(1)
    write('tampered-certificate', stamped.replace(cert, ds1, 1))


def signer(cert, out, time=SIGNING_TIME):
    c = Cert(cert)
    with open(out, 'w') as f:
        f.write(invoice(signature(c, [ref('', (ENVELOPED, C14N10))], props=signed_properties(c, 'sig-sp', time=time))))


def large(pki, out, lines):
    ds0 = Cert(os.path.join(pki, 'ds0.pem'))
    body = ''.join('\n  <Line n="%d"><Item>Articolo %d</Item><Amount>%d.00</Amount></Line>' % (i, i, i % 997)
                   for i in range(1, lines + 1))
    sig = signature(ds0, [ref('', (ENVELOPED, C14N10))])
    with open(out, 'w') as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<Invoice xmlns="urn:orvo:invoice">%s\n  %s\n</Invoice>\n'
                % (body, sig))


def many(signed, out, n):
    text = open(signed).read()
    sig = re.search(r'<ds:Signature .*?</ds:Signature>', text, re.S).group(0)
    i = text.rindex('</Root>')
    with open(out, 'w') as f:
        f.write(text[:i] + sig * n + text[i:])


def wide(pki, out, n):
    ds0 = Cert(os.path.join(pki, 'ds0.pem'))
    with open(out, 'w') as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<Root>\n  <Doc xmlns="urn:orvo:doc" Id="d">'
                '<Text>Contratto</Text></Doc>\n  ' + signature(ds0, [ref('#d', (C14N10,))] * n) + '\n</Root>\n')


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'templates':
        templates(sys.argv[2], sys.argv[3])
    elif cmd == 'stampcopy':
        stampcopy(sys.argv[2], sys.argv[3])
    elif cmd == 'stamp':
        stamp(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == 'attacks':
        attacks(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == 'encodings':
        encodings(sys.argv[2])
    elif cmd == 'signer':
        signer(*sys.argv[2:5])
    elif cmd == 'large':
        large(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == 'many':
        many(sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif cmd == 'wide':
        wide(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)
